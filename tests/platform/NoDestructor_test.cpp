#include "platform/NoDestructor.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

namespace {

using quro::platform::NoDestructor;

struct Counted {
    Counted(std::string text, int* destroyed) : text(std::move(text)), destroyed(destroyed) {}
    ~Counted() { ++*destroyed; }
    std::string text;
    int* destroyed;
};

// No destructor of its own: as a static it registers nothing to run at exit.
static_assert(std::is_trivially_destructible_v<NoDestructor<Counted>>);
static_assert(std::is_trivially_destructible_v<NoDestructor<std::string>>);

TEST(NoDestructor, MakesItsObjectFromTheArgumentsAndNeverDestroysIt) {
    int destroyed = 0;
    {
        NoDestructor<Counted> kept(std::string("kept"), &destroyed);
        EXPECT_EQ(kept->text, "kept");
        // Short enough to stay inside the string itself: the object is never destroyed, and a
        // heap buffer it held would be a leak the sanitizer reports.
        (*kept).text += " changed";
        EXPECT_EQ(kept.get()->text, "kept changed");
        const auto& readOnly = kept;
        EXPECT_EQ(readOnly->text, "kept changed");
    }
    EXPECT_EQ(destroyed, 0);
}

} // namespace
