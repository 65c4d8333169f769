// Loading arbitrary config.json bytes, and the save format read back.
//
// Input: the file's bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "quiet_log.hpp"
#include "utf8.hpp"
#include "zemtraproxy/settings/config.hpp"
#include "zemtraproxy/settings/config_json.hpp"
#include "zemtraproxy/json/json.hpp"

using namespace zemtra;

namespace {

// An in-memory file that loadFrom reads through its /proc path; nothing touches the disk.
class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("config.json", MFD_CLOEXEC)), path_("/proc/self/fd/" + std::to_string(fd_)) {}
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& holding(std::string_view bytes) {
        fuzz::check(fd_ >= 0 && ::ftruncate(fd_, 0) == 0, "cannot reset the in-memory file");
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            fuzz::check(n > 0, "cannot write the in-memory file");
            done += static_cast<std::size_t>(n);
        }
        return path_;
    }

private:
    int fd_;
    std::string path_;
};

// Only text with invalid UTF-8 may change on the way through the file: it is saved as the
// escape \ufffd, loads as U+FFFD and is saved as that character from then on.
bool allTextValid(const Config& config) {
    if (!fuzz::isValidUtf8(config.Host) || !fuzz::isValidUtf8(config.Fidelity)) return false;
    for (const auto& [name, url] : *config.Upstreams) {
        if (!fuzz::isValidUtf8(name) || !fuzz::isValidUtf8(url)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceProcessLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MemoryFile file;
    const Config loaded = loadFrom(file.holding(std::string_view(reinterpret_cast<const char*>(data), size)));
    fuzz::check(!loaded.Host.empty() && loaded.Port != 0, "a loaded record lacks its default host or port");
    const auto fallback = loaded.Upstreams ? loaded.Upstreams->find(kDefaultUpstreamName) : UpstreamMap::const_iterator();
    fuzz::check(loaded.Upstreams && fallback != loaded.Upstreams->end() && !fallback->second.empty(),
                "a loaded record lacks the default upstream");

    const std::string saved = encodeConfig(loaded);
    json::Value parsed;
    if (json::parse(saved, parsed)) fuzz::fail("the saved form is not JSON");
    fuzz::check(saved.ends_with('}'), "the saved form does not end at its closing brace");

    const Config reloaded = loadFrom(file.holding(saved));
    if (allTextValid(loaded)) {
        fuzz::check(reloaded == loaded, "a saved record loads back different");
        fuzz::check(encodeConfig(reloaded) == saved, "saving a reloaded record changes the file");
        return 0;
    }
    const std::string savedAgain = encodeConfig(reloaded);
    fuzz::check(encodeConfig(loadFrom(file.holding(savedAgain))) == savedAgain,
                "the saved file does not settle after two saves");
    return 0;
}
