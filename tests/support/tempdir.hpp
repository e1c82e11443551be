// Test helpers: a private temporary directory removed at the end of a test.
#pragma once

#include <string>

namespace kvtest {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Writes bytes to a file, creating it (mode 0644 before the umask).
void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);

}  // namespace kvtest
