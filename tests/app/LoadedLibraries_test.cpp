// What the application loads when it starts: the player's engine and the container library, with
// the decoding stack they pull in, are opened when playback first needs them, not at start-up.
// The loader lists every library a start maps, its dependencies' dependencies included, without
// running the program (LD_TRACE_LOADED_OBJECTS).
#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

/// The loader's list of what starting the application maps; none when that could not be run.
std::optional<std::string> librariesMappedAtStart() {
    const char* chosen = g_getenv("QURO_TEST_APP");
    const std::string binary = chosen && *chosen ? chosen : QURO_BINARY;
    const char* argv[] = {binary.c_str(), nullptr};
    gchar** environment = g_environ_setenv(g_get_environ(), "LD_TRACE_LOADED_OBJECTS", "1", TRUE);
    gchar* standardOutput = nullptr;
    gint status = 0;
    const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), environment, G_SPAWN_DEFAULT, nullptr,
                                  nullptr, &standardOutput, nullptr, &status, nullptr);
    g_strfreev(environment);
    std::optional<std::string> listing;
    if (ran && g_spawn_check_wait_status(status, nullptr))
        listing = standardOutput ? standardOutput : "";
    g_free(standardOutput);
    return listing;
}

TEST(LoadedLibrariesTest, StartingMapsNeitherThePlayersEngineNorTheContainerLibrary) {
    const auto listing = librariesMappedAtStart();
    ASSERT_TRUE(listing) << "the loader could not list " << QURO_BINARY;
    // The listing names the libraries every start needs.
    ASSERT_NE(listing->find("libwebkit2gtk-4.1.so"), std::string::npos) << *listing;
    for (const char* library : {"libmpv.so", "libavformat.so", "libavcodec.so"}) {
        SCOPED_TRACE(library);
        EXPECT_EQ(listing->find(library), std::string::npos) << *listing;
    }
}

} // namespace
