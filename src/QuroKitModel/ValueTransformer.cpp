/*
 * Keeps a process-wide registry of value transformers by name, guarded by one mutex. It also gives
 * the default string helpers, which build a graph and pass it to transformedValue.
 */
#include "QuroKitModel/ValueTransformer.h"

#include "platform/NoDestructor.h"

#include <map>
#include <mutex>

namespace quro {

namespace {

struct Registry {
    std::mutex mutex;
    // std::less<> lets find take a string_view without first building a std::string.
    std::map<std::string, std::shared_ptr<ValueTransformer>, std::less<>> transformers;
};

// Records are decoded on queues that may still run while the process exits.
Registry& registry() {
    // NoDestructor keeps the registry alive through exit, so a late lookup never reaches a
    // destroyed map.
    static platform::NoDestructor<Registry> instance;
    return *instance;
}

} // namespace

std::optional<ArchiveBytes> ValueTransformer::transformedStrings(const std::vector<std::string>& texts) const {
    return transformedValue(ObjectGraph::strings(texts));
}

std::optional<ArchiveBytes>
ValueTransformer::transformedStringMap(const std::map<std::string, std::string>& texts) const {
    return transformedValue(ObjectGraph::stringMap(texts));
}

void ValueTransformer::setValueTransformer(std::shared_ptr<ValueTransformer> transformer, std::string_view name) {
    auto& shared = registry();
    std::lock_guard lock(shared.mutex);
    // insert_or_assign replaces an earlier entry under the same name. Holders of the old
    // transformer keep their own shared pointer to it.
    if (transformer)
        shared.transformers.insert_or_assign(std::string(name), std::move(transformer));
    else if (auto found = shared.transformers.find(name); found != shared.transformers.end())
        shared.transformers.erase(found);
}

std::shared_ptr<ValueTransformer> ValueTransformer::forName(std::string_view name) {
    auto& shared = registry();
    std::lock_guard lock(shared.mutex);
    auto found = shared.transformers.find(name);
    // Returns a copy of the shared pointer, so the transformer stays alive after a later removal
    // for as long as the caller holds it.
    return found == shared.transformers.end() ? nullptr : found->second;
}

} // namespace quro
