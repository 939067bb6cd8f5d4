// The project log and the ledger: append-only tables, queried at call time, never mirrored.

#include <algorithm>

#include "base/json.h"
#include "store/impl.h"

namespace store {

namespace {

// Picks the newest rows first so that LIMIT keeps the latest lines; Events turns them round
// afterwards. COALESCE makes a NULL data column read like the empty text AppendEvent writes for a
// line without data.
constexpr std::string_view kSelectEvents =
    "SELECT seq,project_id,ts,level,topic,message,COALESCE(data,'') FROM events\n\t\t"
    "WHERE project_id=? ORDER BY seq DESC LIMIT ?";

// The thirteen columns must stay in the order of the Bind call in insertCharge. The row's seq is
// not among them: it is read back from the connection after the insert.
constexpr std::string_view kInsertCharge =
    "INSERT INTO charges(owner,project_id,episode_id,shot_id,kind,task,model,units,unit,detail,cost,live,ts)\n\t\t"
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)";

// Each filter takes its value twice, and an empty value switches that filter off. The owner can be
// filtered on but is not selected, and readCharges reads the columns by position, so a change here
// must be made there too.
constexpr std::string_view kSelectCharges =
    "SELECT seq,project_id,episode_id,shot_id,kind,task,model,units,unit,detail,cost,live,ts FROM charges\n\t\t"
    "WHERE (?='' OR project_id=?) AND (?='' OR owner=?) ORDER BY seq DESC LIMIT ?";

// Grouping word to column; anything else groups by model.
std::string_view groupColumn(std::string_view by) {
  // A column name cannot be bound as a parameter, so it is pasted into the SQL text. Only these
  // four literals can get there, never the caller's own word.
  if (by == "task") return "task";
  if (by == "episode") return "episode_id";
  if (by == "project") return "project_id";
  return "model";
}

// Both forms select seven columns in the same order (kind, key, calls, units, unit, cost, live
// cost), so readSummary can read either by the same positions.
std::string summarySQL(std::string_view by) {
  std::string_view col = groupColumn(by);
  // An episode or a project mixes kinds whose units do not add up, such as tokens and seconds, so
  // these groupings report 0 units and an empty unit.
  bool totalsOnly = by == "episode" || by == "project";
  std::string sql = "SELECT ";
  if (totalsOnly) {
    sql.append("'',").append(col).append(",COUNT(*),0,''");
  } else {
    sql.append("kind,").append(col).append(",COUNT(*),ROUND(SUM(units),3),MAX(unit)");
  }
  // The sum is rounded, not each row: 0.123456 + 0.00005 + 0.1 is 0.223506 and comes out as
  // 0.2235. Rows that are not live add 0 to the second sum but still count in the first.
  sql.append(",ROUND(SUM(cost),4),ROUND(SUM(CASE WHEN live=1 THEN cost ELSE 0 END),4) FROM charges\n\t\t");
  sql.append("WHERE (?='' OR project_id=?) AND (?='' OR owner=?) GROUP BY ");
  if (!totalsOnly) sql.append("kind,");
  sql.append(col).append(" ORDER BY SUM(cost) DESC");
  return sql;
}

}  // namespace

base::Error Store::AppendEvent(LogEvent& e) {
  std::string data;
  if (!e.Data.is_null()) {
    // Data that cannot be encoded costs only the data: the line is still written, with empty text
    // in that column.
    if (auto enc = base::json::Encode(e.Data)) data = std::move(*enc);
  }
  Impl& im = *impl_;
  // Lock order is writeMu, then connMu, which WriteConn takes. WriteConn also inserts any kept
  // ledger rows, so they reach the database before this line.
  std::lock_guard w(im.writeMu);
  WriteConn c(im);
  auto st = TRY(im.db.Prepare("INSERT INTO events(project_id,ts,level,topic,message,data) VALUES(?,?,?,?,?,?)"));
  TRY(st.Bind(e.ProjectID, e.TS, e.Level, e.Topic, e.Message, data).Exec());
  // Read while both locks are still held and straight after this insert, since any other insert on
  // the connection would change it. A refused insert returns earlier and leaves e.Seq as it was.
  e.Seq = im.db.LastInsertID();
  return {};
}

base::Result<std::vector<LogEvent>> Store::Events(std::string_view projectID, int64_t limit) const {
  // A limit out of range is replaced by the default, not cut to the nearest bound: 500 stays 500,
  // but 501 gives 200.
  if (limit < 1 || limit > 500) limit = 200;
  std::vector<LogEvent> out;
  {
    std::lock_guard c(impl_->connMu);
    auto st = TRY(impl_->db.Prepare(kSelectEvents));
    st.Bind(projectID, limit);
    while (TRY(st.Step())) {
      LogEvent& e = out.emplace_back();
      e.Seq = st.Int(0);
      e.ProjectID = st.String(1);
      e.TS = st.Int(2);
      e.Level = st.String(3);
      e.Topic = st.String(4);
      e.Message = st.String(5);
      // Text that does not parse leaves Data null and keeps the line, so one bad row cannot fail
      // the whole list.
      if (std::string_view data = st.Text(6); !data.empty()) {
        if (auto j = base::json::Parse(data)) e.Data = std::move(*j);
      }
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

// Writes one row, and marks the job it books, in one transaction; the caller holds writeMu and connMu.
base::Error writeCharge(Store::Impl& im, Charge& c, std::string_view key, std::string_view result) {
  // The number goes to a local first and reaches c only after the commit, so a transaction rolled
  // back never leaves c with the number of a row that does not exist.
  int64_t seq = 0;
  TRY(inTransaction(im, [&]() -> base::Error {
    seq = TRY(insertCharge(im, c, key, result));
    return {};
  }));
  c.Seq = seq;
  return {};
}

}  // namespace

base::Result<int64_t> insertCharge(Store::Impl& im, const Charge& c, std::string_view key, std::string_view result) {
  auto ins = TRY(im.db.Prepare(kInsertCharge));
  TRY(ins.Bind(c.Owner, c.ProjectID, c.EpisodeID, c.ShotID, c.Kind, c.Task, c.Model, c.Units, c.Unit, c.Detail,
               c.CostCNY, c.Live, c.TS)
          .Exec());
  int64_t seq = im.db.LastInsertID();
  if (!key.empty()) {
    // A key without a job updates no rows, which is no error: the charge is then written alone.
    auto mark = TRY(im.db.Prepare("UPDATE jobs SET result=? WHERE key=?"));
    TRY(mark.Bind(result, key).Exec());
  }
  return seq;
}

base::Error writeKept(Store::Impl& im) {
  // Each row has a transaction of its own and leaves the queue only once that has committed. A
  // refusal therefore keeps that row and all behind it, still in order, for the next attempt.
  while (!im.unwritten.empty()) {
    Store::Impl::Unwritten& u = im.unwritten.front();
    if (base::Error err = writeCharge(im, u.row, u.jobKey, u.result)) {
      im.keptErr = err;
      return err;
    }
    im.unwritten.pop_front();
  }
  return {};
}

base::Error Store::AddCharge(Charge& c, std::vector<Edit> edits) { return writeBooking(*impl_, c, "", "", edits); }

base::Result<std::optional<JobHandle>> Store::Job(std::string_view key) const {
  // connMu alone is enough for the kept rows read below too, because they change only under
  // writeMu and connMu together.
  std::lock_guard c(impl_->connMu);
  auto st = TRY(impl_->db.Prepare("SELECT key,project_id,request_hash,handle,result,ts FROM jobs WHERE key=?"));
  st.Bind(key);
  if (!TRY(st.Step())) return std::optional<JobHandle>{};
  JobHandle h{st.String(0), st.String(1), st.String(2), st.String(3), st.String(4), st.Int(5)};
  // A booking still waiting to be written counts as made: the job is never booked twice.
  for (const Impl::Unwritten& u : impl_->unwritten) {
    // There is no break on a match: if a key was booked twice, the later result wins, as it will
    // once the rows are written in order.
    if (u.jobKey == key) h.Result = u.result;
  }
  return h;
}

base::Error Store::PutJob(JobHandle& h) {
  Impl& im = *impl_;
  if (h.TS == 0) h.TS = im.now();
  std::lock_guard w(im.writeMu);
  WriteConn c(im);
  // Putting a key again replaces its whole row, result included, so a handle put with an empty
  // Result clears the one booked before.
  auto st = TRY(im.db.Prepare("INSERT OR REPLACE INTO jobs(key,project_id,request_hash,handle,result,ts) "
                              "VALUES(?,?,?,?,?,?)"));
  return st.Bind(h.Key, h.ProjectID, h.RequestHash, h.Handle, h.Result, h.TS).Exec();
}

base::Error Store::DropJob(std::string_view key) {
  Impl& im = *impl_;
  std::lock_guard w(im.writeMu);
  WriteConn c(im);
  auto st = TRY(im.db.Prepare("DELETE FROM jobs WHERE key=?"));
  return st.Bind(key).Exec();
}

base::Error Store::BookJob(Charge& c, std::string_view key, std::string_view result, std::vector<Edit> edits) {
  return writeBooking(*impl_, c, key, result, edits);
}

namespace {

// The reads below run on the store's connection; the caller holds connMu.
base::Result<std::vector<Charge>> readCharges(Store::Impl& im, std::string_view projectID, std::string_view owner,
                                              int64_t limit) {
  if (limit < 1 || limit > 1000) limit = 200;
  std::vector<Charge> out;
  auto st = TRY(im.db.Prepare(kSelectCharges));
  st.Bind(projectID, projectID, owner, owner, limit);
  while (TRY(st.Step())) {
    Charge& ch = out.emplace_back();
    ch.Seq = st.Int(0);
    ch.ProjectID = st.String(1);
    ch.EpisodeID = st.String(2);
    ch.ShotID = st.String(3);
    ch.Kind = st.String(4);
    ch.Task = st.String(5);
    ch.Model = st.String(6);
    ch.Units = st.Double(7);
    ch.Unit = st.String(8);
    ch.Detail = st.String(9);
    ch.CostCNY = st.Double(10);
    // Live is stored as a number, and only 1 counts as live, the same test the summary's SQL
    // makes.
    ch.Live = st.Int(11) == 1;
    ch.TS = st.Int(12);
  }
  return out;
}

base::Result<std::vector<ChargeGroup>> readSummary(Store::Impl& im, std::string_view projectID,
                                                   std::string_view owner, std::string_view groupBy) {
  std::string sql = summarySQL(groupBy);
  std::vector<ChargeGroup> out;
  auto st = TRY(im.db.Prepare(sql));
  st.Bind(projectID, projectID, owner, owner);
  while (TRY(st.Step())) {
    out.push_back(ChargeGroup{st.String(0), st.String(1), st.Int(2), st.Double(3), st.String(4), st.Double(5),
                              st.Double(6)});
  }
  return out;
}

}  // namespace

base::Result<std::vector<Charge>> Store::Charges(std::string_view projectID, std::string_view owner,
                                                 int64_t limit) const {
  std::lock_guard c(impl_->connMu);
  return readCharges(*impl_, projectID, owner, limit);
}

base::Result<std::vector<ChargeGroup>> Store::ChargeSummary(std::string_view projectID, std::string_view owner,
                                                            std::string_view groupBy) const {
  std::lock_guard c(impl_->connMu);
  return readSummary(*impl_, projectID, owner, groupBy);
}

base::Result<LedgerView> Store::Ledger(std::string_view projectID, std::string_view owner,
                                       std::span<const std::string_view> groupings, int64_t limit) const {
  Impl& im = *impl_;
  LedgerView out;
  // Held until the transaction ends, because any other statement on this connection would run
  // inside it.
  std::lock_guard c(im.connMu);
  // One snapshot for every query: a booking committed between two of them would make the
  // summaries disagree with each other and with the rows. A read takes no write lock.
  TRY(inTransaction(
      im,
      [&]() -> base::Error {
        // One summary per grouping word, in the caller's order, so Groups[i] belongs to
        // groupings[i].
        for (std::string_view by : groupings) out.Groups.push_back(TRY(readSummary(im, projectID, owner, by)));
        out.Recent = TRY(readCharges(im, projectID, owner, limit));
        return {};
      },
      "BEGIN"));
  return out;
}

}  // namespace store
