/*
 * Handles the page's "fileSystem" messages. userContentController validates the body and
 * dispatches on the command. The send methods query fileSystem_ and reply through answer, which
 * wraps one literal argument in a fileSystemResult page script.
 */
#include "webhost/FileSystemMessageHandler.h"

#include "webhost/BridgeHelpers.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

namespace quro {

FileSystemMessageHandler::FileSystemMessageHandler(WebViewMessageDelegate& page, FileSystem fileSystem)
    : page_(page)
    , fileSystem_(fileSystem) {}

void FileSystemMessageHandler::userContentController(const ScriptMessage& didReceiveScriptMessage) {
    if (didReceiveScriptMessage.name != "fileSystem")
        return;
    const auto* command = safeObjectForKey(didReceiveScriptMessage.body, "command");
    const auto* path = safeObjectForKey(didReceiveScriptMessage.body, "path");
    // Both fields must be strings before any command runs, even deleteFile, which never replies.
    if (!command || !command->is_string() || !path || !path->is_string())
        return;
    const auto& name = command->get_ref<const std::string&>();
    const auto& relativePath = path->get_ref<const std::string&>();
    if (name == "deleteFile")
        fileSystem_.deleteFile(relativePath);
    else if (name == "fileExists")
        sendFileExistsResult(relativePath);
    else if (name == "fileSize")
        sendFileSizeResult(relativePath);
    else if (name == "createDirectory")
        sendCreateDirectoryResult(relativePath);
}

void FileSystemMessageHandler::answer(const char* function, const std::string& argument) {
    // When pageScript yields no script, the call ends without a reply.
    if (const auto script = pageScript(pageEntry::fileSystemResult, function, {argument}))
        page_.respondToWebview(*script);
}

void FileSystemMessageHandler::sendFileExistsResult(const std::string& path) {
    answer("fileExistsResult", jsJsonLiteral({{"path", path}, {"exists", fileSystem_.fileExists(path)}}));
}

void FileSystemMessageHandler::sendFileSizeResult(const std::string& path) {
    const auto attributes = fileSystem_.getFileAttributes(path);
    // A missing entry, a folder or any other non-regular type answers null instead of a size.
    const bool regular = attributes && attributes->type == FileAttributes::Type::Regular;
    answer("fileSizeResult",
           regular ? jsJsonLiteral({{"path", path}, {"size", static_cast<std::uint64_t>(attributes->size)}}) : "null");
}

void FileSystemMessageHandler::sendCreateDirectoryResult(const std::string& path) {
    // A false result from createDirectory answers null; a true one echoes the path back.
    answer("createDirectoryResult", fileSystem_.createDirectory(path) ? jsJsonLiteral({{"path", path}}) : "null");
}

} // namespace quro
