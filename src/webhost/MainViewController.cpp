/*
 * Picks the web client's folder: a non-empty path given to the constructor is kept as is, an empty
 * one falls back to $QURO_WWW_DIR, then to the build's bundled folder.
 */
#include "webhost/MainViewController.h"

#include <cstdlib>

namespace quro {

MainViewController::MainViewController(std::filesystem::path wwwFolderName)
    : wwwFolderName_(wwwFolderName.empty() ? bundledWwwFolder() : std::move(wwwFolderName)) {}

std::filesystem::path MainViewController::bundledWwwFolder() {
    if (const char* folder = std::getenv("QURO_WWW_DIR"); folder && *folder)
        return folder;
    return QURO_BUNDLED_WWW;
}

} // namespace quro
