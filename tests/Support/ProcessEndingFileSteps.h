#pragma once

#include <filesystem>
#include <string>

namespace vorli::test {

// Ends this process with SIGKILL at one durability step of the files in one folder, as a
// crash, a kill or a power cut would: the flush of a file in it (fsync, fdatasync), the naming
// of a file into it (link, rename and their *at forms), or the flush of the folder itself;
// just before the call, or right after it has succeeded. The test binary's own definitions of
// those calls stand in front of the C library's for the whole process (the app library's calls
// included) and pass every call through until a step is armed, which only a child process of a
// test does.
class ProcessEndingFileSteps {
public:
    enum class Step { fileFlush, naming, folderFlush };
    enum class Moment { before, after };

    static void arm(const std::filesystem::path& folder, Step step, Moment moment);

    // For child role arguments and test names: "file-flush", "naming", "folder-flush";
    // "before", "after".
    static std::string name(Step step);
    static std::string name(Moment moment);
    static Step step(const std::string& name);
    static Moment moment(const std::string& name);
};

}  // namespace vorli::test
