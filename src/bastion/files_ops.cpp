#include "bastion/files_ops.hpp"

#include <algorithm>
#include <vector>

#include "bastion/files_rules.hpp"

namespace bastion {

namespace {

FilesAnswer fail(int status, const char* error) {
  FilesAnswer a;
  a.status = status;
  a.body["error"] = error;
  return a;
}

FilesAnswer fail(const std::exception& e) {
  auto f = sftpFail(e);
  FilesAnswer a;
  a.status = f.status;
  a.body["error"] = f.error;
  return a;
}

FilesAnswer invalidPath() { return fail(400, "invalid_path"); }

// A cleaned path that may be changed: never the root.
std::optional<std::string> changeable(std::string_view path) {
  auto p = cleanPath(path);
  if (!p || *p == "/") return std::nullopt;
  return p;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

}  // namespace

Copied copyWithProgress(const Sink& destination, const Source& source, const std::function<void()>& rearm) {
  Copied out;
  std::string buf(CopyChunk, '\0');
  for (;;) {
    std::size_t k;
    try {
      k = source(buf.data(), buf.size());
    } catch (...) {
      out.error = std::current_exception();
      return out;
    }
    if (k == 0) return out;
    if (rearm) rearm();
    try {
      destination(std::string_view(buf.data(), k));
    } catch (...) {
      out.error = std::current_exception();
      return out;
    }
    out.bytes += int64_t(k);
  }
}

nlohmann::ordered_json fileEntry(const sftp::Entry& e) {
  nlohmann::ordered_json j;
  j["name"] = e.name;
  j["dir"] = e.attrs.isDir();
  j["link"] = e.attrs.isLink();
  j["size"] = e.attrs.size;
  j["mtime"] = e.attrs.mtime;
  j["mode"] = modeText(e.attrs.perm);
  return j;
}

FilesAnswer filesList(FilesContext& s, std::string_view path) {
  auto p = cleanPath(path);
  if (!p) return invalidPath();
  std::vector<sftp::Entry> entries;
  if (s.conn) s.conn->SetBudget(ListBudget);
  try {
    entries = s.client.ReadDir(*p);
  } catch (const std::exception& e) {
    if (s.conn) s.conn->ClearBudget();
    return fail(e);
  }
  if (s.conn) s.conn->ClearBudget();
  s.log("list " + *p);
  std::vector<std::pair<std::string, const sftp::Entry*>> order;
  order.reserve(entries.size());
  for (const auto& e : entries) order.emplace_back(lower(e.name), &e);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    bool da = a.second->attrs.isDir(), db = b.second->attrs.isDir();
    if (da != db) return da;
    return a.first < b.first;
  });
  FilesAnswer a;
  auto list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < order.size() && i < MaxListed; ++i) list.push_back(fileEntry(*order[i].second));
  a.body["entries"] = std::move(list);
  a.body["path"] = *p;
  a.body["truncated"] = order.size() > MaxListed;
  return a;
}

FilesAnswer filesDownload(FilesContext& s, std::string_view path,
                          const std::function<void(const DownloadHead&)>& begin, const Sink& body) {
  auto p = cleanPath(path);
  if (!p) return invalidPath();
  std::string h;
  try {
    h = s.client.OpenRead(*p);
  } catch (const std::exception& e) {
    return fail(e);
  }
  sftp::Attrs attrs;
  bool usable = false;
  try {
    attrs = s.client.FStat(h);
    usable = attrs.hasSize() && !attrs.isDir();
  } catch (const sftp::Error&) {
  }
  if (!usable) {
    try {
      s.client.CloseHandle(h);
    } catch (const sftp::Error&) {
    }
    return fail(400, "not_a_file");
  }
  s.log("read " + *p);
  begin(DownloadHead{attrs.size, safeFilename(*p)});
  Copied c;
  {
    // The copy stops at the size announced as the Content-Length, however
    // the file grows meanwhile.
    sftp::Client::Reader r(s.client, h, attrs.size);
    c = copyWithProgress(body, [&](char* b, std::size_t n) { return r.Read(b, n); }, s.rearm);
  }
  if (s.sent) *s.sent += c.bytes;
  s.log("read " + *p + ": " + std::to_string(c.bytes) + " bytes");
  try {
    s.client.CloseHandle(h);
  } catch (const sftp::Error&) {
  }
  return FilesAnswer{};
}

FilesAnswer filesUpload(FilesContext& s, std::string_view path, std::string_view overwrite,
                        std::optional<uint64_t> announced, const Source& body) {
  auto p = changeable(path);
  if (!p) return invalidPath();
  if (announced && *announced > MaxUpload) return fail(413, "too_large");
  std::string h;
  try {
    h = s.client.OpenWrite(*p, overwrite == "1");
  } catch (const std::exception& e) {
    return fail(e);
  }
  s.log("write " + *p);
  uint64_t taken = 0;
  auto limited = [&](char* b, std::size_t n) -> std::size_t {
    std::size_t want = std::min<uint64_t>(n, MaxUpload - taken + 1);
    std::size_t k = body(b, want);
    taken += k;
    if (taken > MaxUpload) throw std::runtime_error("the body is larger than an upload may be");
    return k;
  };
  Copied c;
  bool ok;
  {
    sftp::Client::Writer w(s.client, h);
    c = copyWithProgress([&](std::string_view b) { w.Write(b); }, limited, s.rearm);
    ok = !c.error;
    if (ok) try {
        w.Finish();
      } catch (const std::exception&) {
        ok = false;
      }
  }
  try {
    s.client.CloseHandle(h);
  } catch (const std::exception&) {
    ok = false;
  }
  if (s.received) *s.received += c.bytes;
  if (!ok) {
    // A failed upload leaves nothing at the path, also where it was to
    // replace a file: half a file is worse than none.
    try {
      s.client.Remove(*p);
    } catch (const sftp::Error&) {
    }
    s.log("write " + *p + ": failed after " + std::to_string(c.bytes) + " bytes");
    return fail(502, "upload_failed");
  }
  s.log("write " + *p + ": " + std::to_string(c.bytes) + " bytes");
  FilesAnswer a;
  a.body["path"] = *p;
  a.body["size"] = c.bytes;
  return a;
}

FilesAnswer filesMkdir(FilesContext& s, std::string_view path) {
  auto p = changeable(path);
  if (!p) return invalidPath();
  try {
    s.client.Mkdir(*p);
  } catch (const std::exception& e) {
    return fail(e);
  }
  s.log("mkdir " + *p);
  FilesAnswer a;
  a.body["path"] = *p;
  return a;
}

FilesAnswer filesRename(FilesContext& s, std::string_view from, std::string_view to) {
  auto f = changeable(from), t = changeable(to);
  if (!f || !t) return invalidPath();
  try {
    s.client.Rename(*f, *t);
  } catch (const std::exception& e) {
    return fail(e);
  }
  s.log("rename " + *f + " -> " + *t);
  FilesAnswer a;
  a.body["path"] = *t;
  return a;
}

FilesAnswer filesDelete(FilesContext& s, std::string_view path) {
  auto p = changeable(path);
  if (!p) return invalidPath();
  const char* verb;
  try {
    auto attrs = s.client.LStat(*p);
    if (attrs.isDir()) {
      s.client.Rmdir(*p);
      verb = "rmdir ";
    } else {
      s.client.Remove(*p);
      verb = "remove ";
    }
  } catch (const std::exception& e) {
    return fail(e);
  }
  s.log(verb + *p);
  FilesAnswer a;
  a.body["path"] = *p;
  return a;
}

}  // namespace bastion
