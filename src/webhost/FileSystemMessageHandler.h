// The page's "fileSystem" message: delete, exists, size and create-directory for paths relative
// to Documents, confined there by FileSystem.
#pragma once

#include "connection/FileSystem.h"
#include "interfaces/WebViewMessageDelegate.h"
#include "webhost/ScriptMessage.h"

#include <string>

namespace quro {

/// Body {"command": text, "path": text}:
///  - "deleteFile": deletes; no answer;
///  - "fileExists": window.fileExistsResult({"path", "exists"}), false for a folder or nothing;
///  - "fileSize": window.fileSizeResult({"path", "size"}) for a regular file, else null;
///  - "createDirectory": window.createDirectoryResult({"path"}) when the folder exists
///    afterwards, else null.
/// Each answer is guarded by "if(window.<function>)". Other names, commands and malformed bodies
/// are ignored without an answer.
class FileSystemMessageHandler : public ScriptMessageHandler {
public:
    /// `page` must outlive the handler.
    explicit FileSystemMessageHandler(WebViewMessageDelegate& page, FileSystem fileSystem = FileSystem());

    void userContentController(const ScriptMessage& didReceiveScriptMessage) override;

    void sendFileExistsResult(const std::string& path);
    void sendFileSizeResult(const std::string& path);
    void sendCreateDirectoryResult(const std::string& path);

private:
    void answer(const char* function, const std::string& argument);

    WebViewMessageDelegate& page_;
    FileSystem fileSystem_;
};

} // namespace quro
