// Signs one thin Mach-O image ad hoc, under the name it is written to, as
// the cross build does for the slices its linker leaves unsigned:
//   sign_ad_hoc IN OUT
// OUT must not exist yet: a signed program is never rewritten in place.
// Exit status: 0 signed, 1 failed (one line on standard error), 2 usage.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/error_text.h"
#include "common/file_read.h"
#include "common/sys_file.h"
#include "release/macho_sign.h"

namespace {

constexpr size_t kMaxImage = size_t{512} << 20;
constexpr unsigned kPageShift = 12;  // the x86_64 linker's page

int fail(const std::string& text) {
  std::fprintf(stderr, "sign_ad_hoc: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: sign_ad_hoc IN OUT\n", stderr);
    return 2;
  }
  const std::string in = argv[1], out = argv[2];
  FileRead image = readBoundedFile(in, kMaxImage);
  if (!image.whole()) return fail(pathErrorText(image.op, in, image.errorNumber()));
  const size_t slash = out.find_last_of('/');
  const std::string name = slash == std::string::npos ? out : out.substr(slash + 1);
  std::string signedImage;
  const std::string problem = signAdHoc(image.bytes, name, kPageShift, signedImage);
  if (!problem.empty()) return fail(in + " cannot be signed: " + problem);
  Fd target;
  if (int err = openFile(out, O_WRONLY | O_CREAT | O_EXCL, 0755, target)) {
    return fail(pathErrorText("open", out, err));
  }
  int err = writeAll(target.get(), signedImage.data(), signedImage.size());
  if (::close(target.release()) != 0 && !err) err = errno;
  if (err) {
    ::unlink(out.c_str());
    return fail(pathErrorText("write", out, err));
  }
  return 0;
}
