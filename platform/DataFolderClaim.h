// The data folder, claimed once at start by the one process that uses it.
//
// The claim walks the folder's path from "/" one name at a time, each folder opened by descriptor
// in the one before it, so that what is judged is what is used: a folder on the way (or a link
// there, which is followed as the kernel would) must belong to this account or to root, and be
// open to nobody else for writing unless its sticky bit keeps others from moving or removing what
// is not theirs (as /tmp's does); the data folder itself must be this account's and open to nobody
// else for writing (mode, access control list and default list, see whyOthersCanWriteInto). A
// missing folder on the way, the data folder too, is made (0700) by a create that must succeed
// itself: when another account makes that name first, between our look and our create, what it
// made is opened and judged like anything else found there, and so refused.
//
// Then the lock: `hold` takes an exclusive lock on a file in the folder, ".lock" (0600, not
// followed when it is a link), without waiting. The process that holds it is the folder's only
// user; another start finds it held, whatever its bus or environment, and touches nothing.
//
// Threads: one thread uses a claim.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace quro::platform {

class DataFolderClaim {
public:
    /// Called with the path of each folder the claim is about to make; tests make it there first,
    /// as another account would.
    using BeforeMaking = std::function<void(const std::filesystem::path& folder)>;

    /// Claims `root`, making it and its missing parents; reads nothing in it.
    explicit DataFolderClaim(const std::filesystem::path& root, BeforeMaking beforeMaking = {});
    /// Closes the folder and lets the lock go: a process that holds its folder never ends its claim.
    ~DataFolderClaim();
    DataFolderClaim(const DataFolderClaim&) = delete;
    DataFolderClaim& operator=(const DataFolderClaim&) = delete;

    /// Why the folder is not used ("X belongs to another account (name)", "other accounts can
    /// write into X (mode 0777)", ...), naming the folder at fault; empty while it is.
    const std::string& refusal() const { return refusal_; }

    /// Why nothing in the folder is read or made: its refusal, else what others can change below
    /// it (whyOthersCanChangeBelow); empty when it may be used.
    std::string whyNotUsed() const;

    /// Takes the folder's lock, without waiting (the lock file is made when missing). True once
    /// this claim holds it; false while another process (or claim) holds it, and when the folder
    /// is refused, or becomes so because the lock file is another account's or cannot be made.
    bool hold();
    bool holds() const { return lock_ >= 0; }

    /// The folder's own path, links resolved.
    const std::filesystem::path& folder() const { return folder_; }

    static constexpr const char* kLockFileName = ".lock";

private:
    std::filesystem::path root_;
    std::string refusal_;
    std::filesystem::path folder_;
    int folderFd_ = -1;
    int lock_ = -1;
};

} // namespace quro::platform
