// Whether a file is a program this host can run, read from its ELF headers
// alone: a release's binary is checked where it was unpacked, and starting
// it there proves nothing on a host whose temporary folder is noexec.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "selfupdate/engine/updateengine.hpp"

namespace updateengine {

namespace {

struct File {
  int fd = -1;
  explicit File(int f) : fd(f) {}
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

bool readAt(int fd, void* into, std::size_t n, off_t at) {
  auto* p = static_cast<char*>(into);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    at += got;
  }
  return true;
}

std::string machineName(unsigned m) {
  switch (m) {
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "arm64";
    case EM_386: return "i386";
    case EM_ARM: return "arm";
    case EM_RISCV: return "riscv";
    case EM_PPC64: return "ppc64";
    case EM_PPC: return "ppc";
    case EM_S390: return "s390";
    case EM_MIPS: return "mips";
    default: return "machine " + std::to_string(m);
  }
}

// The header of the program that runs this code.
const ElfW(Ehdr)& ownHeader() {
  static const ElfW(Ehdr) own = [] {
    ElfW(Ehdr) h{};
    File f(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (f.fd < 0 || !readAt(f.fd, &h, sizeof h, 0) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0)
      throw Error("this program cannot read its own ELF header in /proc/self/exe");
    return h;
  }();
  return own;
}

}  // namespace

void checkProgram(const std::string& path) {
  const ElfW(Ehdr)& own = ownHeader();
  File f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) throw Error("open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) throw Error("stat " + path + ": " + std::strerror(errno));
  const auto size = static_cast<unsigned long long>(st.st_size);
  unsigned char ident[EI_NIDENT];
  if (!readAt(f.fd, ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    throw Error("it is not an ELF executable");
  if (ident[EI_CLASS] != own.e_ident[EI_CLASS]) {
    auto bits = [](unsigned char c) { return c == ELFCLASS32 ? "32" : c == ELFCLASS64 ? "64" : "?"; };
    throw Error(std::string("it is a ") + bits(ident[EI_CLASS]) + "-bit program and this machine runs " +
                bits(own.e_ident[EI_CLASS]) + "-bit ones");
  }
  if (ident[EI_DATA] != own.e_ident[EI_DATA])
    throw Error(std::string("it is a ") + (ident[EI_DATA] == ELFDATA2MSB ? "big" : "little") +
                "-endian program and this machine is not");
  // Same class and byte order as ours: the structures read as they are.
  ElfW(Ehdr) h;
  if (!readAt(f.fd, &h, sizeof h, 0)) throw Error("it is cut short inside its ELF header");
  if (h.e_type != ET_EXEC && h.e_type != ET_DYN)
    throw Error(h.e_type == ET_REL    ? "it is an object file, not an executable"
                : h.e_type == ET_CORE ? "it is a core dump, not an executable"
                                      : "it is an ELF file of type " + std::to_string(h.e_type) + ", not an executable");
  if (h.e_machine != own.e_machine)
    throw Error("it is built for " + machineName(h.e_machine) + " and this machine is " + machineName(own.e_machine));
  if (h.e_phnum == 0 || h.e_phentsize != sizeof(ElfW(Phdr))) throw Error("it has no program headers to load it by");

  // How far into the file its headers say it runs: a file cut short (an
  // upload that stopped) ends before that.
  unsigned long long needed = 0;
  auto reaches = [&](unsigned long long offset, unsigned long long length) {
    needed = std::max(needed, offset > ~0ULL - length ? ~0ULL : offset + length);
  };
  reaches(h.e_phoff, static_cast<unsigned long long>(h.e_phnum) * h.e_phentsize);
  if (h.e_shoff != 0) reaches(h.e_shoff, static_cast<unsigned long long>(std::max<unsigned>(h.e_shnum, 1)) * h.e_shentsize);
  int loads = 0;
  if (needed <= size) {
    std::vector<ElfW(Phdr)> ph(h.e_phnum);
    if (!readAt(f.fd, ph.data(), ph.size() * sizeof(ElfW(Phdr)), static_cast<off_t>(h.e_phoff)))
      throw Error("it is cut short inside its program headers");
    for (const auto& p : ph) {
      if (p.p_type != PT_LOAD) continue;
      loads++;
      reaches(p.p_offset, p.p_filesz);
    }
  }
  if (needed > size)
    throw Error("it is cut short: " + std::to_string(size) + " bytes of the " + std::to_string(needed) +
                " its headers describe");
  if (loads == 0) throw Error("it has nothing to load");
}

}  // namespace updateengine
