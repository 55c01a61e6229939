#include "bastion/files_ops.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "bastion/files_rules.hpp"
#include "core/cut/cut.hpp"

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

// The failure of a request the server refused, or a connection that failed
// (which throws).
bool refusedBy(const sftp::Error& e) { return e.kind == sftp::Error::status; }

// Holds a temporary name as in use, so that no listing takes it for one
// left by a cut, until the upload is done with it.
class InUse {
 public:
  InUse(FilesContext& s, std::string path) : s_(s), path_(std::move(path)) {
    if (s_.unfinished) s_.unfinished->begin(s_.server, path_);
  }
  ~InUse() {
    if (s_.unfinished) s_.unfinished->end(s_.server, path_);
  }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  FilesContext& s_;
  std::string path_;
};

// Removes a temporary the upload no longer needs; where the connection is
// gone it stays for the next listing of its folder or the janitor.
void discard(FilesContext& s, const std::string& path) {
  if (!s.client.broken()) try {
      s.client.Remove(path);
      return;
    } catch (const sftp::Error& e) {
      if (refusedBy(e) && e.code == sftp::noSuchFile) return;
    }
  if (s.unfinished) s.unfinished->leave(s.server, path);
}

// Puts the whole temporary `temp` in the place of the file `target`.
// "posix-rename@openssh.com" does it in one step. Without it, version 3's
// rename does where the server's rename replaces (or the target went
// meanwhile); otherwise the original is set aside under a name of its own,
// the temporary takes its place, and the original is removed: a cut between
// the two leaves the set-aside original, which the next listing of the
// folder puts back. Throws what failed, with the original in its place.
void replaceWith(FilesContext& s, const std::string& temp, const std::string& target, const std::string& token) {
  if (s.client.Offers("posix-rename@openssh.com", "1")) return s.client.PosixRename(temp, target);
  try {
    return s.client.Rename(temp, target);
  } catch (const sftp::Error& e) {
    if (!refusedBy(e)) throw;
  }
  const std::string folder = folderOf(target);
  const std::string aside = inFolder(folder, asideName(token, target.substr(folder == "/" ? 1 : folder.size() + 1)));
  InUse held(s, aside);
  s.client.Rename(target, aside);
  try {
    s.client.Rename(temp, target);
  } catch (const sftp::Error& e) {
    if (refusedBy(e)) try {
        s.client.Rename(aside, target);
      } catch (const sftp::Error&) {
        if (s.unfinished) s.unfinished->leave(s.server, aside);
      }
    else if (s.unfinished)
      s.unfinished->leave(s.server, aside);
    throw;
  }
  discard(s, aside);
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

namespace {

// Takes what cuts left out of a listing of `folder`, settling it where no
// upload of this daemon still writes it.
void hideUnfinished(FilesContext& s, const std::string& folder, std::vector<sftp::Entry>& entries) {
  std::set<std::string> names;
  bool any = false;
  for (const auto& e : entries) {
    names.insert(e.name);
    any = any || unfinishedName(e.name);
  }
  if (!any) return;
  std::vector<sftp::Entry> kept, back;
  bool settling = true;
  for (auto& e : entries) {
    auto u = e.attrs.hasPerm() && (e.attrs.perm & 0170000) == 0100000 ? unfinishedName(e.name) : std::nullopt;
    if (!u) {
      kept.push_back(std::move(e));
      continue;
    }
    const std::string path = inFolder(folder, e.name);
    if (!settling || (s.unfinished && s.unfinished->inUse(s.server, path))) continue;
    // What a cut left here: settled now, while the connection serves;
    // once it fails, the rest stays hidden for the next listing.
    try {
      if (s.rearm) s.rearm();
      if (auto b = settleUnfinished(s.client, folder, e, *u, names.count(u->target) > 0)) back.push_back(*b);
      if (s.unfinished) s.unfinished->settled(s.server, path);
    } catch (const sftp::Error&) {
      settling = false;
    }
  }
  for (auto& b : back)
    if (names.insert(b.name).second) kept.push_back(std::move(b));
  entries = std::move(kept);
}

}  // namespace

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
  hideUnfinished(s, *p, entries);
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
  const bool replace = overwrite == "1";
  // What is at the path: nothing, or a file to replace. A link is followed
  // to the file it names, which is replaced in its own folder; one that
  // names nothing is replaced itself.
  std::string target = *p;
  std::optional<sftp::Attrs> old;
  try {
    old = s.client.LStat(target);
    if (old->isLink() && replace) try {
        std::string real = s.client.RealPath(target);
        auto named = s.client.LStat(real);
        if (real != "/" && !named.isLink()) {
          target = real;
          old = named;
        }
      } catch (const sftp::Error& e) {
        if (!refusedBy(e)) throw;
      }
  } catch (const sftp::Error& e) {
    if (!refusedBy(e) || e.code != sftp::noSuchFile) return fail(e);
  }
  // An existing name without `overwrite`, or a directory: what a version 3
  // server answers an exclusive create, or an open of a directory for
  // writing.
  if (old && (!replace || old->isDir())) return fail(400, "refused");
  const bool regular = old && old->hasPerm() && (old->perm & 0170000) == 0100000;
  const std::string token = newUploadToken();
  const std::string temp = inFolder(folderOf(target), uploadName(token));
  InUse held(s, temp);
  std::string h;
  try {
    // A replacement keeps the original's permissions (and its owner,
    // where the server may give it).
    h = s.client.OpenWrite(temp, false, regular ? old->perm & 07777 : 0644);
    if (regular) try {
        s.client.FSetStat(h, *old);
      } catch (const sftp::Error& e) {
        if (!refusedBy(e)) throw;
      }
  } catch (const std::exception& e) {
    if (!h.empty()) discard(s, temp);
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
    c = copyWithProgress(
        [&](std::string_view b) {
          w.Write(b);
          cut::Point("files.upload_chunk_written");
        },
        limited, s.rearm);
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
  auto failed = [&](const FilesAnswer& a) {
    discard(s, temp);
    s.log("write " + *p + ": failed after " + std::to_string(c.bytes) + " bytes");
    return a;
  };
  if (!ok) return failed(fail(502, "upload_failed"));
  cut::Point("files.upload_written");
  try {
    // Version 3's rename takes no name that came meanwhile.
    if (!old) s.client.Rename(temp, target);
    else replaceWith(s, temp, target, token);
  } catch (const sftp::Error& e) {
    return failed(refusedBy(e) ? fail(e) : fail(502, "upload_failed"));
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
