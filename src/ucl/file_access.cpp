// The file system behind the reader's file interface.
#include "ucl/file_access.hpp"

#include <glob.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace ucl {

namespace {

class local_file_access final : public file_access {
  public:
    // A path whose type cannot be determined (such as one denied by permissions) reports
    // file_type::none rather than not_found, so it counts as other. Symlinks are followed, so a
    // link to a regular file is regular.
    kind status(const std::string& path) const override {
        std::error_code ec;
        const auto type = std::filesystem::status(path, ec).type();
        if (type == std::filesystem::file_type::not_found) return kind::missing;
        return type == std::filesystem::file_type::regular ? kind::regular : kind::other;
    }

    bool read(const std::string& path, std::string& content) const override {
        // Binary mode keeps the bytes unchanged, including CR before LF.
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        try {
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            return false;
        }
        // Reaching end of file sets eofbit and failbit, which is normal here; only badbit signals
        // a real read error.
        return !in.bad();
    }

    std::string real_path(const std::string& path) const override {
        std::error_code ec;
        std::filesystem::path real = std::filesystem::canonical(path, ec);
        // canonical needs the path to exist; absolute does not. If both fail, the result is an
        // empty string.
        if (ec) real = std::filesystem::absolute(path, ec);
        return real.string();
    }

    std::vector<std::string> glob(const std::string& pattern) const override {
        std::vector<std::string> paths;
        glob_t found{};
        // With no flags, glob sorts its matches. A non-zero return (no match or an error) leaves
        // the list empty.
        if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
            for (std::size_t i = 0; i < found.gl_pathc; ++i)
                paths.emplace_back(found.gl_pathv[i]);
        }
        ::globfree(&found);
        return paths;
    }

    std::string working_directory() const override {
        std::error_code ec;
        auto path = std::filesystem::current_path(ec);
        return ec ? std::string() : path.string();
    }
};

} // namespace

const file_access& local_files() {
    // A function-local static is built once, on first use.
    static const local_file_access files;
    return files;
}

} // namespace ucl
