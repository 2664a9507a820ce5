// Where the web client lies and how its start URL is made.
#pragma once

#include <filesystem>
#include <string>

namespace quro {

class MainViewController {
public:
    /// `wwwFolderName`: the folder that holds "index.html"; empty for the bundled one.
    explicit MainViewController(std::filesystem::path wwwFolderName = {});
    virtual ~MainViewController() = default;

    const std::filesystem::path& wwwFolderName() const { return wwwFolderName_; }
    const std::string& startPage() const { return startPage_; }

    /// The start URL's query: empty, or "start=<id>" after a launch from a quick action.
    const std::string& startParams() const { return startParams_; }
    void setStartParams(std::string startParams) { startParams_ = std::move(startParams); }

    /// The bundled web client: $QURO_WWW_DIR when set, else the "www" folder of the source tree
    /// this build was made from.
    static std::filesystem::path bundledWwwFolder();

private:
    std::filesystem::path wwwFolderName_;
    std::string startPage_ = "index.html";
    std::string startParams_;
};

} // namespace quro
