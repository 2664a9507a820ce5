/*
 * Wraps an HttpSession so that data tasks accepted by mayUseCache become CachedDataTasks. Such a
 * task looks up the HttpCache on the context's file queue and reports a fresh entry directly.
 * Otherwise it starts an inner data task that carries the kept entry's validators. The inner
 * completion runs on the wrapped session's delegate queue: it turns a 304 into the kept body,
 * stores storable answers back through the file queue, and reports once. Other GET and HEAD tasks
 * pass straight through, other data tasks drop their URL's entry after a 2xx answer, and
 * everything else is forwarded.
 */
#include "platform/CachingHttpSession.h"

#include "platform/AppIdentity.h"

#include <atomic>
#include <mutex>

namespace quro::platform {
namespace {

// The error reported when a task is cancelled before it has an inner task.
HttpError cancelledError() {
    return HttpError{HttpErrorCode::cancelled, "cancelled", {}, std::nullopt};
}

// Shared by the session and its tasks, which may outlive it by a report.
struct CacheContext {
    std::shared_ptr<HttpSession> inner;
    std::shared_ptr<HttpCache> cache;
    std::function<HttpCacheClock::time_point()> now;
    // One serial queue for every cache look-up, store and remove of this session, so these file
    // accesses never overlap.
    SerialQueue files{std::string(kBundleIdentifier) + ".urlcache"};
};

/// A GET data task that may be answered from the cache. Before it asks the server it has no
/// inner task; afterwards it forwards to it.
class CachedDataTask final : public HttpTask, public std::enable_shared_from_this<CachedDataTask> {
public:
    // A new task starts suspended with no inner task. Nothing happens until resume.
    CachedDataTask(std::shared_ptr<CacheContext> context, HttpRequest request, HttpSession::DataCompletion completion)
        : context_(std::move(context))
        , identifier_(makeIdentifier())
        , request_(std::move(request))
        , completion_(std::move(completion)) {}

    std::uint64_t taskIdentifier() const override { return identifier_; }
    const HttpRequest& originalRequest() const override { return request_; }

    // Once an inner task exists and until the report completes, the state comes from the inner
    // task; otherwise the task's own state is answered.
    State state() const override {
        std::lock_guard lock(mutex_);
        return inner_ && state_ != State::completed ? inner_->state() : state_;
    }
    std::optional<HttpResponse> response() const override {
        std::lock_guard lock(mutex_);
        return response_;
    }
    std::int64_t countOfBytesReceived() const override { return forwarded(&HttpTask::countOfBytesReceived, received_); }
    std::int64_t countOfBytesExpectedToReceive() const override {
        return forwarded(&HttpTask::countOfBytesExpectedToReceive, expected_);
    }
    std::int64_t countOfBytesSent() const override { return forwarded(&HttpTask::countOfBytesSent, 0); }
    std::int64_t countOfBytesExpectedToSend() const override { return forwarded(&HttpTask::countOfBytesExpectedToSend, 0); }
    std::int64_t countOfBytesClientExpectsToSend() const override {
        std::lock_guard lock(mutex_);
        return clientExpectsToSend_;
    }
    void setCountOfBytesClientExpectsToSend(std::int64_t count) override {
        std::lock_guard lock(mutex_);
        clientExpectsToSend_ = count;
    }
    std::string taskDescription() const override {
        std::lock_guard lock(mutex_);
        return description_;
    }
    void setTaskDescription(std::string description) override {
        std::lock_guard lock(mutex_);
        description_ = std::move(description);
    }

    void resume() override {
        std::shared_ptr<HttpTask> inner;
        {
            std::lock_guard lock(mutex_);
            inner = inner_;
            // Only the first resume of a task without an inner task marks it running and queues
            // the look-up. Later calls, and calls after a cancel, find the state no longer
            // suspended and return. Once the inner task exists, resume is forwarded to it.
            if (!inner) {
                if (state_ != State::suspended)
                    return;
                state_ = State::running;
            }
        }
        // The call out happens after the lock is released, so neither the inner task nor the queue
        // runs under this task's mutex.
        if (inner)
            inner->resume();
        else
            context_->files.async([self = shared_from_this()] { self->lookUp(); });
    }

    // Only the request to the server can be held; a look-up in the cache runs to its end.
    void suspend() override {
        std::shared_ptr<HttpTask> inner;
        {
            std::lock_guard lock(mutex_);
            inner = inner_;
        }
        if (inner)
            inner->suspend();
    }

    void cancel() override {
        std::shared_ptr<HttpTask> inner;
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::completed || state_ == State::canceling)
                return;
            state_ = State::canceling;
            inner = inner_;
        }
        // A second cancel, or a cancel after completion, does nothing. Without an inner task the
        // cancel error is reported at once, and a look-up queued earlier then sees the canceling
        // state and stops.
        if (inner)
            inner->cancel();
        else
            report(HttpResult{{}, std::nullopt, cancelledError()});
    }

    // These tasks never produce resume data: after the cancel, the handler receives none on the
    // delegate queue.
    void cancelByProducingResumeData(std::function<void(std::optional<std::string>)> completionHandler) override {
        cancel();
        context_->inner->delegateQueue().async([completionHandler = std::move(completionHandler)] {
            if (completionHandler)
                completionHandler(std::nullopt);
        });
    }

private:
    std::int64_t forwarded(std::int64_t (HttpTask::*read)() const, std::int64_t own) const {
        std::lock_guard lock(mutex_);
        return inner_ && state_ != State::completed ? ((*inner_).*read)() : own;
    }

    // On the cache's file queue.
    void lookUp() {
        {
            std::lock_guard lock(mutex_);
            // A task cancelled before its look-up ran has already reported, so no request is made.
            if (reported_ || state_ == State::canceling)
                return;
        }
        auto kept = context_->cache->lookup(request_);
        // A fresh kept answer is reported under the request's URL instead of the kept one, and no
        // inner task is made.
        if (kept && isFresh(kept->response, kept->receivedAt, context_->now())) {
            HttpResponse response = kept->response;
            response.url = request_.url;
            report(HttpResult{std::move(kept->body), std::move(response), std::nullopt});
            return;
        }
        HttpRequest asked = request_;
        // A stale kept answer adds the fields that conditionalFields derives from it, so the
        // server can answer 304.
        if (kept) {
            const auto conditions = conditionalFields(kept->response);
            for (const auto& [name, value] : conditions.fields())
                asked.headers.set(name, value);
        }
        // askedAt is taken before the request goes out and becomes the stored entry's receivedAt.
        const auto askedAt = context_->now();
        auto inner = context_->inner->dataTask(
            std::move(asked), [self = shared_from_this(), kept = std::move(kept), askedAt](HttpResult result) mutable {
                self->answered(std::move(result), std::move(kept), askedAt);
            });
        // A cancel that arrived while the cache was being read found no inner task and reported
        // already. The inner task is cancelled here, and its later answer is dropped by report.
        bool cancelled = false;
        {
            std::lock_guard lock(mutex_);
            cancelled = state_ == State::canceling;
            inner_ = inner;
        }
        if (cancelled)
            inner->cancel();
        inner->resume();
    }

    // On the wrapped session's delegate queue.
    void answered(HttpResult result, std::optional<HttpCache::Entry> kept, HttpCacheClock::time_point askedAt) {
        if (!result.error && result.response) {
            // A 304 for a kept entry renews the entry's fields and receivedAt, answers with the
            // kept body under the 304's URL, and stores the renewed entry.
            if (result.response->statusCode == 304 && kept) {
                kept->response.headers = mergedAfterNotModified(kept->response.headers, result.response->headers);
                kept->receivedAt = askedAt;
                HttpResponse response = kept->response;
                response.url = result.response->url;
                result = HttpResult{kept->body, std::move(response), std::nullopt};
                keep(std::move(*kept));
            } else if (isStorableAnswer(request_, *result.response)) {
                keep(HttpCache::Entry{*result.response, result.data, askedAt});
            }
        }
        report(std::move(result));
    }

    // The store runs on the file queue with copies of the context and request, so it does not
    // depend on this task staying alive.
    void keep(HttpCache::Entry entry) {
        context_->files.async([context = context_, request = request_, entry = std::move(entry)]() mutable {
            context->cache->store(request, std::move(entry));
        });
    }

    // Only the first report counts. Under the lock it fixes both byte counts to the body size and
    // sets the response, or none on error. The state turns completed and the completion runs
    // later, on the delegate queue.
    void report(HttpResult result) {
        {
            std::lock_guard lock(mutex_);
            if (reported_)
                return;
            reported_ = true;
            received_ = static_cast<std::int64_t>(result.data.size());
            expected_ = received_;
            response_ = result.error ? std::nullopt : result.response;
        }
        context_->inner->delegateQueue().async([self = shared_from_this(), result = std::move(result)]() mutable {
            {
                std::lock_guard lock(self->mutex_);
                self->state_ = State::completed;
            }
            if (self->completion_)
                self->completion_(std::move(result));
            // Dropping the completion after its one call releases whatever it captured.
            self->completion_ = nullptr;
        });
    }

    const std::shared_ptr<CacheContext> context_;
    const std::uint64_t identifier_;
    const HttpRequest request_;
    HttpSession::DataCompletion completion_; // delegate queue only

    mutable std::mutex mutex_;
    State state_ = State::suspended;
    std::shared_ptr<HttpTask> inner_;
    std::optional<HttpResponse> response_;
    bool reported_ = false;
    std::int64_t received_ = 0;
    std::int64_t expected_ = -1;
    std::int64_t clientExpectsToSend_ = -1;
    std::string description_;
};

class CachingHttpSession final : public HttpSession {
public:
    explicit CachingHttpSession(std::shared_ptr<CacheContext> context) : context_(std::move(context)) {}

    const HttpSessionConfiguration& configuration() const override { return context_->inner->configuration(); }
    std::shared_ptr<HttpSessionDelegate> delegate() const override { return context_->inner->delegate(); }
    SerialQueue& delegateQueue() const override { return context_->inner->delegateQueue(); }

    std::shared_ptr<HttpTask> dataTask(HttpRequest request, DataCompletion completionHandler) override {
        // Tasks accepted by mayUseCache go through the cache, and other GET and HEAD tasks go
        // straight to the wrapped session.
        if (mayUseCache(request))
            return std::make_shared<CachedDataTask>(context_, std::move(request), std::move(completionHandler));
        if (request.method == "GET" || request.method == "HEAD")
            return context_->inner->dataTask(std::move(request), std::move(completionHandler));
        // A change made on the server leaves what was kept for that URL behind.
        auto url = request.url;
        return context_->inner->dataTask(
            std::move(request), [context = context_, url = std::move(url), completionHandler = std::move(completionHandler)](
                                    HttpResult result) {
                // Only an error-free 2xx answer removes the URL's entry, on the file queue. The
                // caller's handler runs afterwards either way.
                if (!result.error && result.response && result.response->statusCode / 100 == 2)
                    context->files.async([context, url] { context->cache->remove(url); });
                if (completionHandler)
                    completionHandler(std::move(result));
            });
    }
    // Upload, download and resume-data tasks, task listing and invalidation are forwarded
    // unchanged.
    std::shared_ptr<HttpTask> uploadTask(HttpRequest request, std::string fromData, DataCompletion completionHandler) override {
        return context_->inner->uploadTask(std::move(request), std::move(fromData), std::move(completionHandler));
    }
    std::shared_ptr<HttpTask> uploadTask(HttpRequest request, std::filesystem::path fromFile,
                                         DataCompletion completionHandler) override {
        return context_->inner->uploadTask(std::move(request), std::move(fromFile), std::move(completionHandler));
    }
    std::shared_ptr<HttpTask> uploadTask(HttpRequest request, std::filesystem::path fromFile) override {
        return context_->inner->uploadTask(std::move(request), std::move(fromFile));
    }
    std::shared_ptr<HttpTask> downloadTask(HttpRequest request, DownloadCompletion completionHandler) override {
        return context_->inner->downloadTask(std::move(request), std::move(completionHandler));
    }
    std::shared_ptr<HttpTask> downloadTask(HttpRequest request) override {
        return context_->inner->downloadTask(std::move(request));
    }
    std::shared_ptr<HttpTask> downloadTaskWithResumeData(const std::string& resumeData) override {
        return context_->inner->downloadTaskWithResumeData(resumeData);
    }
    void getTasksWithCompletionHandler(TasksCompletion completionHandler) override {
        context_->inner->getTasksWithCompletionHandler(std::move(completionHandler));
    }
    void invalidateAndCancel() override { context_->inner->invalidateAndCancel(); }

private:
    const std::shared_ptr<CacheContext> context_;
};

} // namespace

std::shared_ptr<HttpSession> makeCachingHttpSession(std::shared_ptr<HttpSession> inner, std::shared_ptr<HttpCache> cache,
                                                    std::function<HttpCacheClock::time_point()> now) {
    auto context = std::make_shared<CacheContext>();
    context->inner = std::move(inner);
    context->cache = std::move(cache);
    // An empty now falls back to HttpCacheClock::now.
    context->now = now ? std::move(now) : [] { return HttpCacheClock::now(); };
    return std::make_shared<CachingHttpSession>(std::move(context));
}

} // namespace quro::platform
