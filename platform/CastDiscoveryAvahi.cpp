/*
 * Finds cast receivers through Avahi on the GLib main loop. A service browser reports records of
 * the device category, each new record gets a resolver, and each resolved record with an "id" TXT
 * value becomes a CastDevice passed to the found event. Records are kept in a map keyed by
 * interface, protocol, name and domain, holding the resolver and the last id reported, so removals
 * and id changes can be reported as lost. The Avahi objects made in start live until the source is
 * destroyed.
 */
#include "platform/CastDiscoveryManager.h"

#include "platform/Log.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-glib/glib-malloc.h>
#include <avahi-glib/glib-watch.h>
#include <glib.h>

#include <map>
#include <tuple>

namespace quro::platform {
namespace {

constexpr std::string_view kCategory = "CastDiscovery";

/// A TXT value as text: printable UTF-8 of a bounded length, else none.
std::optional<std::string> txtValue(AvahiStringList* txt, const char* key) {
    AvahiStringList* entry = avahi_string_list_find(txt, key);
    if (!entry)
        return std::nullopt;
    char* name = nullptr;
    char* value = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(entry, &name, &value, &size) != 0)
        return std::nullopt;
    std::optional<std::string> text;
    // An empty value, a value over 255 bytes or invalid UTF-8 gives none. The pair strings are
    // freed in every case that reaches this point.
    if (value && size > 0 && size <= 255 && g_utf8_validate(value, static_cast<gssize>(size), nullptr))
        text = std::string(value, size);
    avahi_free(name);
    avahi_free(value);
    return text;
}

class AvahiCastDiscoverySource final : public CastDiscoverySource {
public:
    ~AvahiCastDiscoverySource() override {
        for (auto& [key, entry] : services_)
            if (entry.resolver)
                avahi_service_resolver_free(entry.resolver);
        if (browser_)
            avahi_service_browser_free(browser_);
        if (client_)
            avahi_client_free(client_);
        if (poll_)
            avahi_glib_poll_free(poll_);
    }

    void start(Events events) override {
        events_ = std::move(events);
        // Avahi's allocations go through GLib's allocator. The poll is attached to the default
        // main context, so callbacks run on the GLib loop.
        avahi_set_allocator(avahi_glib_allocator());
        poll_ = avahi_glib_poll_new(nullptr, G_PRIORITY_DEFAULT);
        int error = 0;
        client_ = avahi_client_new(avahi_glib_poll_get(poll_), AvahiClientFlags(0), onClient, this, &error);
        // When the daemon cannot be reached the failure is only logged, and started is never sent.
        if (!client_) {
            log("No receivers can be found: the Avahi daemon does not answer (" + std::string(avahi_strerror(error)) + ")",
                kCategory);
            return;
        }
        // Browses IPv4 records only, on every interface.
        browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                             CastDiscoveryManager::kDeviceCategory, nullptr, AvahiLookupFlags(0),
                                             onBrowse, this);
        if (!browser_) {
            log("No receivers can be found: browsing failed (" + std::string(avahi_strerror(avahi_client_errno(client_))) +
                    ")",
                kCategory);
            return;
        }
        if (events_.started)
            events_.started();
    }

private:
    using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string>;
    struct Service {
        AvahiServiceResolver* resolver = nullptr;
        std::string uniqueId;
    };

    // Logs the first client failure only; other states are ignored.
    static void onClient(AvahiClient* client, AvahiClientState state, void* data) {
        auto& self = *static_cast<AvahiCastDiscoverySource*>(data);
        if (state == AVAHI_CLIENT_FAILURE && !self.failureLogged_) {
            self.failureLogged_ = true;
            log("Receiver discovery stopped: " + std::string(avahi_strerror(avahi_client_errno(client))), kCategory);
        }
    }

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                         const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
        auto& self = *static_cast<AvahiCastDiscoverySource*>(data);
        if (!name || !type || !domain)
            return;
        const Key key{interface, protocol, name, domain};
        if (event == AVAHI_BROWSER_NEW) {
            auto& service = self.services_[key];
            // A repeated NEW for a known key keeps the resolver it already has.
            if (!service.resolver)
                service.resolver = avahi_service_resolver_new(self.client_, interface, protocol, name, type, domain,
                                                              AVAHI_PROTO_INET, AvahiLookupFlags(0), onResolve, &self);
        } else if (event == AVAHI_BROWSER_REMOVE) {
            const auto found = self.services_.find(key);
            if (found == self.services_.end())
                return;
            // The id is copied before the erase, and lost is sent only if the record ever resolved
            // to an id.
            const auto uniqueId = found->second.uniqueId;
            if (found->second.resolver)
                avahi_service_resolver_free(found->second.resolver);
            self.services_.erase(found);
            if (!uniqueId.empty() && self.events_.lost)
                self.events_.lost(uniqueId);
        }
    }

    static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiResolverEvent event, const char* name, const char*, const char* domain, const char*,
                          const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                          void* data) {
        auto& self = *static_cast<AvahiCastDiscoverySource*>(data);
        // A null name or domain is looked up as an empty string. A result for a record that was
        // already removed finds no entry and is dropped.
        const auto found = self.services_.find(Key{interface, protocol, name ? name : "", domain ? domain : ""});
        if (event != AVAHI_RESOLVER_FOUND || found == self.services_.end() || !address)
            return;
        const auto uniqueId = txtValue(txt, "id");
        // A record without a usable id is never reported.
        if (!uniqueId)
            return;
        char text[AVAHI_ADDRESS_STR_MAX];
        // Writes the address in numeric form into a buffer of Avahi's maximum address length.
        avahi_address_snprint(text, sizeof text, address);
        CastDevice device;
        device.uniqueId = *uniqueId;
        device.friendlyName = txtValue(txt, "fn");
        device.modelName = txtValue(txt, "md");
        device.ipAddress = std::string(text);
        device.servicePort = port;
        // A record that changes its id is a receiver leaving and another arriving.
        if (!found->second.uniqueId.empty() && found->second.uniqueId != device.uniqueId && self.events_.lost)
            self.events_.lost(found->second.uniqueId);
        // The recorded id is what a later REMOVE, or another id change, reports as lost.
        found->second.uniqueId = device.uniqueId;
        (void)resolver;
        // found is sent on every resolution, even when the device is unchanged; the manager
        // ignores equal devices.
        if (self.events_.found)
            self.events_.found(device);
    }

    Events events_;
    AvahiGLibPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    std::map<Key, Service> services_;
    bool failureLogged_ = false;
};

} // namespace

// Nothing starts until start is called.
std::unique_ptr<CastDiscoverySource> makeAvahiCastDiscoverySource() {
    return std::make_unique<AvahiCastDiscoverySource>();
}

} // namespace quro::platform
