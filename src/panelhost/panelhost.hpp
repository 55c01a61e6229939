// The domain the panels are served at and the panel certificate: the
// readers other parts use, and the move of both to a new name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/proc/host.hpp"

namespace panelhost {

// Every fixed path the package touches; tests give a temporary tree.
struct Paths {
  // The administrators' site first: it is the reference for the current name.
  std::vector<std::string> vhostFiles;
  std::string certPath, keyPath;
  std::string hostnameFile = "/etc/hostname";
  std::string hostsPath = "/etc/hosts";
  std::string cloudCfg = "/etc/cloud/cloud.cfg";
  std::string cloudFlagDir = "/etc/cloud/cloud.cfg.d";
  std::string cloudFlagFile = "99-tavrion-preserve-hostname.cfg";
  // The backup of a move: a folder only root reads, at a fixed place so
  // that the run after one that was cut off finds it (beside the key it
  // holds a copy of).
  std::string backupDir;
  // The Linux host name as the kernel has it.
  std::string systemHostname = "/proc/sys/kernel/hostname";
  // Held while a move runs, so that two moves never restore over each
  // other's work: in a folder every host has (/run), and a move that cannot
  // take it does not run; empty: no lock (the tests of single moves).
  std::string lockPath;
};

// The sites under /etc/nginx/sites-available and the install root's tls
// files, the backup in the tls folder.
Paths DefaultPaths();

// The trimmed names of the first server_name directive of the administrators'
// site; throws std::runtime_error.
std::string currentPanelHostname(const Paths& paths);

// Whether the certificate path is a link into an ACME client's store
// (/etc/letsencrypt/live/). Throws only when the path cannot be examined.
bool isACMECert(const Paths& paths);

struct Fingerprints {
  std::string fingerprint;  // SHA-256 of the DER, lowercase hexadecimal
  std::string pin;          // SHA-256 of the SubjectPublicKeyInfo, base64
};

// The values of the first PEM block of the file, whatever its label; an
// AppError "system_error"/"certificate_unreadable" otherwise.
Fingerprints panelTLSFingerprints(const std::string& certPath);
// The same for the install root's certificate.
Fingerprints panelTLSFingerprints();

// Whether the certificate names `name` (in its subjectAltName, else its
// common name) and the key is its own; false when either cannot be read.
bool certificateServes(const Paths& paths, const std::string& name);

}  // namespace panelhost

namespace panelhost {

struct Moved {
  std::string hostname;
  std::string previous;
  bool systemHostnameSynced = false;
  bool replacedACME = false;  // the certificate was an ACME one and is now self-signed
  // What the run found of a move that was cut off and repaired first.
  std::vector<std::string> repaired;
};

// Moves the panels to `name` (trimmed): rewrites the sites' server_name
// lines, issues a self-signed certificate, has nginx check and reload, and
// brings the Linux host name in line. Every failure before nginx took the
// new configuration puts the four files back and reloads nginx. Throws
// AppError with the refusals of `server setHostname`.
//
// A move cut off (killed, or the host down) leaves its backup: the next
// move, under the lock, first puts the files back and reloads nginx, or,
// when nginx had taken the new configuration, finishes it (the Linux host
// name). SIGHUP, SIGTERM and SIGINT wait for the step under way: before
// nginx took the new configuration, one puts the files back and ends the
// move with the failure "interrupted"; after it, the move is finished and
// the signal ends the run at the end of the caller's outermost cut::Shield.
// A name is "unchanged" only when the sites, the certificate and the Linux
// host name all agree with it.
Moved SetHostname(const Paths& paths, const proc::Runner& run, std::string_view name);

// The steps, for the tests.
// The backup of the four files for a move from `previous` to `name`; throws.
std::string backupHostnameState(const Paths& paths, const std::string& name, const std::string& previous);
void restoreHostnameState(const Paths& paths, const std::string& dir);  // throws the first error
void syncSystemHostname(const Paths& paths, const proc::Runner& run, const std::string& name);  // throws

}  // namespace panelhost
