// Settings, users and login sessions: small key/value tables mirrored whole in memory.

#include "store/impl.h"

namespace store {

// An unknown key and a key stored with an empty value both give "", so callers cannot tell them
// apart.
std::string Store::Setting(std::string_view key) const {
  std::shared_lock l(impl_->mu);
  auto it = impl_->settings.find(key);
  return it == impl_->settings.end() ? std::string() : it->second;
}

// The database is written first and memory only after it succeeded, so a failed TRY leaves memory
// as it was. Holding writeMu across both steps keeps two writers from installing in a different
// order than their rows; mu is taken just for the install, so readers do not wait for the disk.
base::Error Store::SetSetting(std::string_view key, std::string_view value) {
  Impl& im = *impl_;
  std::lock_guard w(im.writeMu);
  {
    WriteConn c(im);
    // Declared after c and so destroyed before it: the cached statement is reset while the
    // connection is still held.
    auto st = TRY(im.db.Prepare("INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
    TRY(st.Bind(key, value).Exec());
  }
  std::unique_lock l(im.mu);
  im.settings.insert_or_assign(std::string(key), std::string(value));
  return {};
}

std::optional<User> Store::User(std::string_view id) const {
  std::shared_lock l(impl_->mu);
  auto it = impl_->users.find(id);
  if (it == impl_->users.end()) return std::nullopt;
  return it->second;
}

// The conflict clause leaves out created_at, so the row keeps its first value while memory takes
// the one in u. Saved with 1000 and later with 1999, a user reads 1999 until the next open loads
// 1000.
base::Error Store::SaveUser(store::User& u) {
  Impl& im = *impl_;
  std::lock_guard w(im.writeMu);
  if (u.CreatedAt == 0) u.CreatedAt = im.now();
  {
    WriteConn c(im);
    auto st = TRY(im.db.Prepare(
        "INSERT INTO users(id,name,email,phone,key_enc,key_prefix,created_at,last_login) VALUES(?,?,?,?,?,?,?,?)\n\t\t"
        "ON CONFLICT(id) DO UPDATE SET name=excluded.name, email=excluded.email, phone=excluded.phone,\n\t\t"
        "key_enc=excluded.key_enc, key_prefix=excluded.key_prefix, last_login=excluded.last_login"));
    TRY(st.Bind(u.ID, u.Name, u.Email, u.Phone, u.KeyEnc, u.KeyPrefix, u.CreatedAt, u.LastLogin).Exec());
  }
  std::unique_lock l(im.mu);
  im.users.insert_or_assign(u.ID, u);
  return {};
}

// Expired sessions are purged first, and stay purged if the insert then fails. The insert has no
// conflict clause, so a hash that is still live is refused and its entry in memory kept.
base::Error Store::PutSession(std::string_view tokenHash, const store::Session& s) {
  Impl& im = *impl_;
  int64_t now = im.now();
  std::lock_guard w(im.writeMu);
  {
    {
      WriteConn c(im);
      auto del = TRY(im.db.Prepare("DELETE FROM sessions WHERE expires_at<=?"));
      TRY(del.Bind(now).Exec());
    }
    std::unique_lock l(im.mu);
    // Uses the same now as the DELETE, so both sides drop the same sessions.
    std::erase_if(im.sessions, [&](const auto& kv) { return kv.second.ExpiresAt <= now; });
  }
  {
    WriteConn c(im);
    auto st = TRY(im.db.Prepare(
        "INSERT INTO sessions(token_hash,user_id,expires_at,web_token,web_exp) VALUES(?,?,?,?,?)"));
    TRY(st.Bind(tokenHash, s.UserID, s.ExpiresAt, s.WebToken, s.WebExp).Exec());
  }
  std::unique_lock l(im.mu);
  im.sessions.insert_or_assign(std::string(tokenHash), s);
  return {};
}

base::Error Store::SetSessionWebToken(std::string_view tokenHash, std::string_view webToken, int64_t webExp) {
  Impl& im = *impl_;
  std::lock_guard w(im.writeMu);
  // Read without mu: only holders of writeMu change the map, which also keeps the iterator good
  // until the install below.
  auto it = im.sessions.find(tokenHash);
  if (it == im.sessions.end()) return ErrNotFound;
  {
    WriteConn c(im);
    auto st = TRY(im.db.Prepare("UPDATE sessions SET web_token=?, web_exp=? WHERE token_hash=?"));
    TRY(st.Bind(webToken, webExp, tokenHash).Exec());
  }
  std::unique_lock l(im.mu);
  it->second.WebToken = std::string(webToken);
  it->second.WebExp = webExp;
  return {};
}

std::optional<Session> Store::Session(std::string_view tokenHash) const {
  std::optional<store::Session> s;
  {
    std::shared_lock l(impl_->mu);
    if (auto it = impl_->sessions.find(tokenHash); it != impl_->sessions.end()) s = it->second;
  }
  // A session ending at 20 is already invalid at 20, matching the purge's <=. It stays in the map
  // until the next PutSession.
  if (!s || impl_->now() >= s->ExpiresAt) return std::nullopt;
  return s;
}

base::Error Store::DeleteSession(std::string_view tokenHash) {
  Impl& im = *impl_;
  std::lock_guard w(im.writeMu);
  {
    WriteConn c(im);
    auto st = TRY(im.db.Prepare("DELETE FROM sessions WHERE token_hash=?"));
    TRY(st.Bind(tokenHash).Exec());
  }
  std::unique_lock l(im.mu);
  if (auto it = im.sessions.find(tokenHash); it != im.sessions.end()) im.sessions.erase(it);
  return {};
}

}  // namespace store
