#include <memory>

#include "cmd/audit_log.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/operators.hpp"
#include "core/cut/cut.hpp"
#include "core/patterns/patterns.hpp"
#include "core/secret/secret.hpp"
#include "core/text/text.hpp"
#include "sshkeys/sshkeys.hpp"

namespace cmd {

namespace {

constexpr const char* resourceSshKey = "ssh_key";

AppError syncFailed(const std::exception& e) { return AppError("system_error", "sshkey_sync_failed", e.what()); }

std::unique_ptr<store::NamedLock> keysLock(store::Db& db) {
  return writersLock(db, sshkeys::writersLock, sshkeys::writersLockSeconds,
                     "another SSH key change is running, try again in a moment");
}

Action defineSshKeyCreate(FlagSet& flags) {
  auto name = std::make_shared<std::string>();
  auto key = std::make_shared<std::string>();
  flags.option("--name", *name, "a name for the key");
  flags.option("--key", *key, "the public key, e.g. \"ssh-ed25519 AAAA… comment\"");
  return [=] {
    if (!patterns::Matches(patterns::sshKeyNameRe(), *name))
      throw ValidationError("invalid_name", "name must be 1-50 characters: letters, digits, dash, underscore");
    std::string line, fp;
    try {
      line = sshkeys::Normalize(*key);
      fp = sshkeys::Fingerprint(line);
    } catch (const std::exception& e) {
      throw ValidationError("invalid_key", e.what());
    }
    store::Db db = openDatabase();
    auto lock = keysLock(db);
    std::string id = secret::NewUUID();
    {
      // The row, root's file and the journal line are one step (see delete).
      cut::Shield shield;
      try {
        db.Exec("INSERT INTO ssh_keys (id, name, public_key, fingerprint) VALUES (?, ?, ?, ?)", {id, *name, line, fp});
      } catch (const std::exception& e) {
        throw asDuplicate(e, "ssh_key_already_exists", "a key with this name or fingerprint already exists");
      }
      cut::Point("sshkeys.row_changed");
      try {
        sshkeys::Sync(db);
      } catch (const std::exception& e) {
        try {
          db.Exec("DELETE FROM ssh_keys WHERE id = ?", {id});
        } catch (const std::exception&) {
        }
        throw syncFailed(e);
      }
      cut::Point("sshkeys.block_written");
      audit(db, "sshKey.create", *name, fp);
    }
    PrintSuccess(resourceSshKey, {json{{"id", id}, {"name", *name}, {"fingerprint", fp}}},
                 "SSH key " + text::Quote(*name) + " added (" + fp + ")");
  };
}

Action defineSshKeyDelete(FlagSet& flags) {
  auto id = std::make_shared<std::string>();
  flags.option("--id", *id, "SSH key id (see `sshKey list`)");
  return [=] {
    store::Db db = openDatabase();
    auto lock = keysLock(db);
    std::optional<store::Row> row;
    try {
      row = db.QueryRow("SELECT id, name, public_key, fingerprint, created_at FROM ssh_keys WHERE id = ?", {*id});
    } catch (const std::exception&) {
    }
    if (!row) throw NotFound("ssh_key_not_found", "no SSH key found with id " + text::Quote(*id));
    // The block is written from committed rows only: a deletion that did not
    // commit leaves the file as it was. A block that cannot be written puts
    // the row back, so the key is listed for as long as root's file holds it.
    {
      // The row, the file and the journal line are one step: a shutdown's or
      // a dropped terminal's signal ends the run after it. Only a kill can
      // come between the row and the file; the next change of the keys writes
      // the block from all the rows again.
      cut::Shield shield;
      try {
        db.Exec("DELETE FROM ssh_keys WHERE id = ?", {*id});
      } catch (const std::exception& e) {
        throw dbError("delete_failed", e);
      }
      cut::Point("sshkeys.row_changed");
      try {
        sshkeys::Sync(db);
      } catch (const std::exception& e) {
        try {
          db.Exec("INSERT INTO ssh_keys (id, name, public_key, fingerprint, created_at) VALUES (?, ?, ?, ?, ?)",
                  {row->Str("id"), row->Str("name"), row->Str("public_key"), row->Str("fingerprint"),
                   row->OptTime("created_at")});
        } catch (const std::exception&) {
        }
        throw syncFailed(e);
      }
      cut::Point("sshkeys.block_written");
      audit(db, "sshKey.delete", row->Str("name"), row->Str("fingerprint"));
    }
    PrintSuccess(resourceSshKey, {json{{"name", row->Str("name")}}}, "SSH key " + text::Quote(row->Str("name")) + " deleted");
  };
}

Action defineSshKeyList(FlagSet&) {
  return [] {
    store::Db db = openDatabase();
    auto rows =
        queryRows(db, "SELECT id, name, public_key, fingerprint, created_at FROM ssh_keys ORDER BY created_at, name");
    PrintList(resourceSshKey, rows, [](const store::Row& r) {
      return std::pair{json{{"id", r.Str("id")},
                            {"name", r.Str("name")},
                            {"public_key", r.Str("public_key")},
                            {"fingerprint", r.Str("fingerprint")},
                            {"created_at", timeValue(r.OptTime("created_at"))}},
                       r.Str("id") + "\t" + r.Str("name") + "\t" + r.Str("fingerprint")};
    });
  };
}

const Node createSshKey{"create", "Add an SSH public key to root's authorized_keys (a plain key: no options)", defineSshKeyCreate};
const Node removeSshKey{"delete",
                  "Remove an SSH key (only keys managed here; keys added by hand to authorized_keys are never touched)",
                  defineSshKeyDelete};
const Node listSshKey{"list", "List the SSH keys managed here", defineSshKeyList};
const Node* const sshKeyChildren[] = {&createSshKey, &removeSshKey, &listSshKey};

}  // namespace

const Node sshKeyGroup{"sshKey", "Manage the SSH public keys that give access to the server", nullptr, sshKeyChildren, false,
                       adminApp};

}  // namespace cmd
