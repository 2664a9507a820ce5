// The fake server's answers for voice requests: one user's library with a song, an album and a
// movie, one artist, and the song by id. Every items search answers the same list; tests read the
// query that was sent.
#pragma once

#include "support/FakeQuroServer.h"

namespace quro::testing {

inline constexpr const char* kVoiceItemsPath = "/quro/Users/user-1/Items";
inline constexpr const char* kVoiceArtistsPath = "/quro/Artists";

inline void addVoiceLibraryRoutes(FakeQuroServer& server) {
    server.route("GET", kVoiceItemsPath,
                 FakeReply(200, R"({"Items":[)"
                                R"({"Id":"song-1","ServerId":"srv-1","Name":"Song One","Type":"Audio"},)"
                                R"({"Id":"album-1","ServerId":"srv-1","Name":"Album One","Type":"MusicAlbum"},)"
                                R"({"Id":"movie-1","ServerId":"srv-1","Name":"Movie One","Type":"Movie"}],)"
                                R"("TotalRecordCount":3})"));
    server.route("GET", kVoiceArtistsPath,
                 FakeReply(200, R"({"Items":[{"Id":"artist-1","ServerId":"srv-1","Name":"Artist One",)"
                                R"("Type":"MusicArtist"}],"TotalRecordCount":1})"));
    server.route("GET", "/quro/Users/user-1/Items/song-1",
                 FakeReply(200, R"({"Id":"song-1","ServerId":"srv-1","Name":"Song One","Type":"Audio"})"));
}

} // namespace quro::testing
