/*
 * Runs the process's watch link. It owns a WatchSocket, a user-info queue kept in the state
 * folder, and a serial queue on which socket events, delegate calls, replies and errors run.
 * activateSession builds the socket on that queue, with each socket callback posting onConnected,
 * onDisconnected, flush or onFrame back through a weak pointer. State read from several threads
 * sits under mutex_: activation, reachability, the pending context, the user-info send mark and
 * owed replies. mutex_ is released before the delegate, the reply and error handlers or the socket
 * are called. Context and user-info go out in flush, which runs on connect, after each new item
 * and whenever the socket drains.
 */
#include "QuroKitWatchConnectivity/WatchSession.h"

#include "platform/AtomicFile.h"
#include "platform/NoDestructor.h"
#include "platform/PrivateFiles.h"

namespace quro {
namespace {

// The empty marker file whose existence means a peer has connected with this state folder.
constexpr const char* kInstalledMarker = "paired";

// Guards only the default-session slot, apart from each session's mutex_.
std::mutex defaultMutex;

// Emptied by the application when it ends the watch link; the slot itself is never destroyed.
std::shared_ptr<WatchSession>& defaultInstance() {
    static platform::NoDestructor<std::shared_ptr<WatchSession>> instance;
    return *instance;
}

} // namespace

// The constructor is private and the session relies on weak_from_this, so sessions are only
// created owned by a shared_ptr.
std::shared_ptr<WatchSession> WatchSession::make(Options options) {
    return std::shared_ptr<WatchSession>(new WatchSession(std::move(options)));
}

std::shared_ptr<WatchSession> WatchSession::defaultSession() {
    std::lock_guard lock(defaultMutex);
    return defaultInstance();
}

void WatchSession::setDefaultSession(std::shared_ptr<WatchSession> session) {
    std::lock_guard lock(defaultMutex);
    defaultInstance() = std::move(session);
}

// A null scheduler option falls back to Scheduler::shared(). The serial queue is shared so the
// socket callbacks can keep it alive without holding the session.
WatchSession::WatchSession(Options options)
    : options_(std::move(options))
    , scheduler_(options_.scheduler ? *options_.scheduler : platform::Scheduler::shared())
    , userInfo_(options_.stateFolder / "userInfo", options_.userInfoByteCap)
    , queue_(std::make_shared<platform::SerialQueue>("org.quro.client.watchconnectivity")) {}

// stop joins the I/O thread, so no socket callback runs after it. Timers of replies still owed are
// cancelled.
WatchSession::~WatchSession() {
    if (socket_)
        socket_->stop();
    std::lock_guard lock(mutex_);
    for (auto& [id, pending] : replies_)
        pending.timer.cancel();
}

void WatchSession::setDelegate(std::weak_ptr<WatchSessionDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<WatchSessionDelegate> WatchSession::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

// A call made while an activation is pending, or after one succeeded, does nothing. The socket
// work runs on the queue, and the delegate hears the result there.
void WatchSession::activateSession() {
    {
        std::lock_guard lock(mutex_);
        if (activating_ || state_ == WatchActivationState::activated)
            return;
        activating_ = true;
    }
    queue_->async([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self)
            return;
        // The socket is built once and reused when an earlier start failed and activation is tried
        // again.
        if (!self->socket_) {
            // The I/O thread holds only the queue, never the session: the session's last owner
            // must not let go of it there, where stopping the socket would wait for itself.
            const std::shared_ptr<platform::SerialQueue> queue = self->queue_;
            WatchSocket::Callbacks callbacks;
            callbacks.connected = [queue, weak] {
                queue->async([weak] {
                    if (const auto alive = weak.lock())
                        alive->onConnected();
                });
            };
            callbacks.disconnected = [queue, weak] {
                queue->async([weak] {
                    if (const auto alive = weak.lock())
                        alive->onDisconnected();
                });
            };
            callbacks.drained = [queue, weak] {
                queue->async([weak] {
                    if (const auto alive = weak.lock())
                        alive->flush();
                });
            };
            callbacks.frame = [queue, weak](WatchFrame frame) {
                queue->async([weak, frame = std::move(frame)]() mutable {
                    if (const auto alive = weak.lock())
                        alive->onFrame(std::move(frame));
                });
            };
            self->socket_ = std::make_unique<WatchSocket>(self->options_.socketPath, std::move(callbacks),
                                                          self->options_.peerUid);
        }
        // If start fails, the state becomes inactive and activating_ is cleared, so a later
        // activateSession may retry.
        const bool listening = self->socket_->start();
        WatchActivationState state;
        {
            std::lock_guard lock(self->mutex_);
            self->activating_ = false;
            self->state_ = listening ? WatchActivationState::activated : WatchActivationState::inactive;
            state = self->state_;
        }
        if (const auto delegate = self->delegate())
            delegate->activationDidComplete(state);
    });
}

WatchActivationState WatchSession::activationState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool WatchSession::isReachable() const {
    std::lock_guard lock(mutex_);
    return reachable_;
}

bool WatchSession::isWatchAppInstalled() const {
    std::error_code ignored;
    return std::filesystem::exists(options_.stateFolder / kInstalledMarker, ignored);
}

void WatchSession::sendMessage(const PropertyListDictionary& message, ReplyHandler replyHandler,
                               ErrorHandler errorHandler) {
    // Errors are always posted to the queue, never called from inside sendMessage, even when the
    // cause is known at once.
    const auto fail = [this, &errorHandler](const std::string& why) {
        if (errorHandler)
            queue_->async([errorHandler, why] { errorHandler(MessageError(why)); });
    };
    std::uint64_t id = 0;
    const bool expectsReply = static_cast<bool>(replyHandler);
    {
        std::lock_guard lock(mutex_);
        if (state_ != WatchActivationState::activated) {
            fail("The watch session is not activated.");
            return;
        }
        if (!reachable_) {
            fail("The watch is not reachable.");
            return;
        }
        // Ids start at 1 and rise with every message, including messages sent without a reply
        // handler.
        id = nextMessageId_++;
        if (replyHandler) {
            // The timer fires on the scheduler's thread, so it only posts failReply to the queue.
            // If a reply or a disconnect already settled this id, failReply finds nothing.
            auto timer = scheduler_.schedule(options_.replyTimeout, [weak = weak_from_this(), id] {
                if (const auto self = weak.lock())
                    self->queue_->async([weak, id] {
                        if (const auto alive = weak.lock())
                            alive->failReply(id, "The watch did not reply in time.");
                    });
            });
            // The entry is registered before the send, so a reply arriving at once finds it.
            replies_[id] = PendingReply{std::move(replyHandler), errorHandler, std::move(timer)};
        }
    }
    // socket_ exists here because the state becomes activated only after activateSession created
    // it. With a reply handler, a failed send goes through failReply, which removes the entry,
    // cancels its timer and reports the error once.
    if (!socket_->send(WatchFrame{WatchFrame::Kind::message, id, expectsReply, message})) {
        if (expectsReply)
            queue_->async([weak = weak_from_this(), id] {
                if (const auto alive = weak.lock())
                    alive->failReply(id, "The message could not be sent to the watch.");
            });
        else
            fail("The message could not be sent to the watch.");
    }
}

std::optional<MessageError> WatchSession::updateApplicationContext(const PropertyListDictionary& context) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != WatchActivationState::activated)
            return MessageError("The watch session is not activated.");
        // Only the latest context is kept; it replaces one not yet sent.
        context_ = context;
    }
    queue_->async([weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->flush();
    });
    return std::nullopt;
}

void WatchSession::transferUserInfo(const PropertyListDictionary& userInfo,
                                   const WatchUserInfoQueue::Supersession& supersession) {
    // If the queue does not take the transfer, nothing is flushed.
    if (!userInfo_.append(userInfo, supersession))
        return;
    queue_->async([weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->flush();
    });
}

void WatchSession::syncWithQueue(const std::function<void()>& fn) { queue_->sync(fn); }

void WatchSession::onConnected() {
    std::error_code ignored;
    // The folder is created before the marker is written into it; errors are ignored here.
    platform::createPrivateFolders(options_.stateFolder, ignored);
    if (!isWatchAppInstalled())
        platform::writeFileAtomically(options_.stateFolder / kInstalledMarker, "");
    {
        std::lock_guard lock(mutex_);
        reachable_ = true;
        // A new peer has acknowledged nothing sent to an earlier one, so resetting the mark makes
        // flush resend every transfer still queued.
        userInfoSentUpTo_ = 0;
    }
    if (const auto delegate = this->delegate())
        delegate->sessionReachabilityDidChange();
    flush();
}

void WatchSession::onDisconnected() {
    // Ids are collected under the lock and failed after it, because failReply takes the lock
    // itself and calls the error handler.
    std::vector<std::uint64_t> owed;
    {
        std::lock_guard lock(mutex_);
        reachable_ = false;
        for (const auto& [id, pending] : replies_)
            owed.push_back(id);
    }
    for (const auto id : owed)
        failReply(id, "The watch went away before it replied.");
    if (const auto delegate = this->delegate())
        delegate->sessionReachabilityDidChange();
}

// Does nothing while no peer is connected. The context is moved out of context_ so it is sent
// once.
void WatchSession::flush() {
    std::optional<PropertyListDictionary> context;
    std::uint64_t sentUpTo = 0;
    {
        std::lock_guard lock(mutex_);
        if (!reachable_)
            return;
        context.swap(context_);
        sentUpTo = userInfoSentUpTo_;
    }
    // If the send fails, the context is put back unless a newer one arrived meanwhile, in which
    // case the newer one wins.
    if (context && !socket_->send(WatchFrame{WatchFrame::Kind::context, 0, false, *context})) {
        std::lock_guard lock(mutex_);
        if (!context_)
            context_ = std::move(context);
    }
    // Paced by the peer: the socket says `drained` when it has taken what is queued.
    while (socket_->queuedBytes() < kUserInfoSendWindow) {
        // Each pass asks the queue for the transfer after the last one sent. Transfers stay queued
        // until their ack arrives, so anything sent to a peer that then goes away is repeated
        // after the next connect.
        const auto frame = userInfo_.nextAfter(sentUpTo);
        if (!frame || !socket_->send(*frame))
            break;
        // The local and shared marks both advance, so the next flush starts where this one
        // stopped.
        sentUpTo = frame->id;
        std::lock_guard lock(mutex_);
        userInfoSentUpTo_ = frame->id;
    }
}

// Settles a pending reply once. Whichever of time-out, send failure or disconnect comes first
// removes the entry; later calls find nothing and do nothing.
void WatchSession::failReply(std::uint64_t id, const std::string& why) {
    PendingReply pending;
    {
        std::lock_guard lock(mutex_);
        const auto found = replies_.find(id);
        if (found == replies_.end())
            return;
        pending = std::move(found->second);
        replies_.erase(found);
    }
    pending.timer.cancel();
    if (pending.error)
        pending.error(MessageError(why));
}

void WatchSession::onFrame(WatchFrame frame) {
    const auto delegate = this->delegate();
    switch (frame.kind) {
    case WatchFrame::Kind::message:
        if (!delegate)
            return;
        if (!frame.expectsReply) {
            delegate->didReceiveMessage(frame.payload);
            return;
        }
        // The once_flag is shared by every copy of the handler, so a second call sends nothing.
        // The weak pointer lets the handler outlive the session.
        delegate->didReceiveMessage(
            frame.payload, [weak = weak_from_this(), id = frame.id,
                            answered = std::make_shared<std::once_flag>()](const PropertyListDictionary& reply) {
                std::call_once(*answered, [&] {
                    if (const auto self = weak.lock(); self && self->socket_)
                        self->socket_->send(WatchFrame{WatchFrame::Kind::reply, id, false, reply});
                });
            });
        return;
    // Settles the entry like failReply, but calls the reply handler. A reply with no entry is
    // dropped.
    case WatchFrame::Kind::reply: {
        PendingReply pending;
        {
            std::lock_guard lock(mutex_);
            const auto found = replies_.find(frame.id);
            if (found == replies_.end())
                return; // late, after its time-out: the error handler has spoken
            pending = std::move(found->second);
            replies_.erase(found);
        }
        pending.timer.cancel();
        pending.reply(frame.payload);
        return;
    }
    case WatchFrame::Kind::context:
        if (delegate)
            delegate->didReceiveApplicationContext(frame.payload);
        return;
    case WatchFrame::Kind::userInfo:
        if (delegate)
            delegate->didReceiveUserInfo(frame.payload);
        // The ack goes back even with no delegate, telling the sender it may remove this id.
        socket_->send(WatchFrame{WatchFrame::Kind::ack, frame.id, false, {}});
        return;
    case WatchFrame::Kind::ack:
        // Removing the acknowledged transfer keeps it from being sent again after a reconnect.
        userInfo_.remove(frame.id);
        return;
    }
}

} // namespace quro
