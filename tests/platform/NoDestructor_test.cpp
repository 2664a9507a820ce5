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
        (*kept).text += " and changed";
        EXPECT_EQ(kept.get()->text, "kept and changed");
        const auto& readOnly = kept;
        EXPECT_EQ(readOnly->text, "kept and changed");
    }
    EXPECT_EQ(destroyed, 0);
}

} // namespace
