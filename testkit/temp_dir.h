// A temporary folder for one test: made under $TMPDIR (or /tmp) and removed with everything in
// it when the object goes out of scope. Every test that touches files works inside one.
#pragma once

#include <string>

namespace tm_test {

class temp_dir {
public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  // The folder with a trailing "/".
  const std::string& path() const { return path_; }
  // path() + name.
  std::string file(const std::string& name) const { return path_ + name; }

private:
  std::string path_;
};

// Removes a file tree without following symbolic links; missing paths are ignored.
void remove_tree(const std::string& path);

}  // namespace tm_test
