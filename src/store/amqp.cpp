// Durable AMQP exchanges and bindings.
#include "store/internal.hpp"

#include "base/format.hpp"

namespace ravo::store {

using base::Sprintf;

// Finds the rid of the first row whose vhost and col both equal the given values, by reading the
// whole table and comparing here. No match gives nullopt, which callers take as "no such row"; a
// failed query is returned as an error instead.
Task<std::optional<std::string>> Store::findTopoRID(const Ctx& ctx, std::string table, std::string vhost,
                                                    std::string col, std::string val) {
  // Both names are pasted into the SQL text as they are, so they must pass as identifiers first.
  // The vhost and val never enter the statement.
  RAVO_CO_TRY(ravodb::ValidIdent("table", table));
  RAVO_CO_TRY(ravodb::ValidIdent("column", col));
  RAVO_CO_TRY_ASSIGN(auto rs, co_await c_->Query(ctx, Sprintf("SELECT rid, vhost, %s FROM %s", col, table)));
  for (const auto& row : rs.Rows) {
    // textOf turns a non-text cell into empty text, so without the isText checks such a cell would
    // match an empty vhost or val.
    if (row.size() < 3 || !isText(row[1]) || !isText(row[2])) continue;
    if (textOf(row[1]) != vhost || textOf(row[2]) != val) continue;
    std::string rid = textOf(row[0]);
    if (rid.empty()) co_return std::nullopt;
    co_return std::optional<std::string>(std::move(rid));
  }
  co_return std::nullopt;
}

// An empty vhost lists the exchanges of every vhost. Short rows and rows without a name are
// skipped rather than reported as errors.
Task<std::vector<AMQPExchange>> Store::ListExchanges(const Ctx& ctx, std::string vhost) {
  RAVO_CO_TRY_ASSIGN(auto rs, co_await c_->Query(ctx, "SELECT vhost, name, kind, created FROM r_m_amqp_exchanges"));
  std::vector<AMQPExchange> out;
  for (const auto& row : rs.Rows) {
    if (row.size() < 4) continue;
    AMQPExchange e{textOf(row[0]), textOf(row[1]), textOf(row[2]), ravodb::AsInt64(row[3])};
    if (e.Name.empty()) continue;
    if (!vhost.empty() && e.Vhost != vhost) continue;
    out.push_back(std::move(e));
  }
  co_return out;
}

// Vhost and name identify an exchange. Saving a known one changes only its kind and keeps the
// stored created time; e.Created matters only for a new row, where 0 means now.
Task<void> Store::SaveExchange(const Ctx& ctx, AMQPExchange e) {
  RAVO_CO_TRY_ASSIGN(auto rid, co_await findTopoRID(ctx, "r_m_amqp_exchanges", e.Vhost, "name", e.Name));
  if (rid) {
    co_return co_await c_->Exec(ctx, Sprintf("UPDATE r_m_amqp_exchanges SET kind = %s WHERE rid = %s",
                                             ravodb::Literal(Cell(e.Kind)), ravodb::Lit(*rid)));
  }
  if (e.Created == 0) e.Created = nowSeconds();
  RAVO_CO_TRY_ASSIGN(auto ins, ravodb::NewInsert("r_m_amqp_exchanges", {"vhost", "name", "kind", "created"}));
  RAVO_CO_TRY(ins.Row({Cell(e.Vhost), Cell(e.Name), Cell(e.Kind), Cell(e.Created)}));
  co_return co_await c_->ExecInsert(ctx, ins);
}

Task<void> Store::DeleteExchange(const Ctx& ctx, std::string vhost, std::string name) {
  // Without this return, an empty name would go on to delete the bindings whose exchange cell is
  // empty.
  if (name.empty()) co_return base::Ok();
  RAVO_CO_TRY_ASSIGN(auto rid, co_await findTopoRID(ctx, "r_m_amqp_exchanges", vhost, "name", name));
  if (rid) {
    RAVO_CO_TRY(co_await c_->Exec(ctx, Sprintf("DELETE FROM r_m_amqp_exchanges WHERE rid = %s", ravodb::Lit(*rid))));
  }
  // Runs even when no exchange row was found, so repeating a call that failed after the first
  // delete still clears the leftover bindings. Empty queue and key with exact off select every
  // binding of this exchange in the vhost.
  co_return co_await deleteBindingsWhere(ctx, vhost, name, "", "", false);
}

Task<std::vector<AMQPBinding>> Store::ListBindings(const Ctx& ctx, std::string vhost) {
  RAVO_CO_TRY_ASSIGN(auto rs,
                     co_await c_->Query(ctx, "SELECT vhost, exchange, queue, rkey, created FROM r_m_amqp_bindings"));
  std::vector<AMQPBinding> out;
  for (const auto& row : rs.Rows) {
    if (row.size() < 5) continue;
    AMQPBinding b{textOf(row[0]), textOf(row[1]), textOf(row[2]), textOf(row[3]), ravodb::AsInt64(row[4])};
    if (!vhost.empty() && b.Vhost != vhost) continue;
    // A row is dropped only when both ends are empty; one with just an exchange or just a queue is
    // still listed.
    if (b.Exchange.empty() && b.Queue.empty()) continue;
    out.push_back(std::move(b));
  }
  co_return out;
}

// Saving a binding that is already listed succeeds without writing, so a repeated save adds no
// second row and leaves the first created time alone.
Task<void> Store::SaveBinding(const Ctx& ctx, AMQPBinding b) {
  RAVO_CO_TRY_ASSIGN(auto existing, co_await ListBindings(ctx, b.Vhost));
  for (const auto& x : existing) {
    if (x.Exchange == b.Exchange && x.Queue == b.Queue && x.Key == b.Key) co_return base::Ok();
  }
  if (b.Created == 0) b.Created = nowSeconds();
  RAVO_CO_TRY_ASSIGN(auto ins, ravodb::NewInsert("r_m_amqp_bindings", {"vhost", "exchange", "queue", "rkey", "created"}));
  RAVO_CO_TRY(ins.Row({Cell(b.Vhost), Cell(b.Exchange), Cell(b.Queue), Cell(b.Key), Cell(b.Created)}));
  co_return co_await c_->ExecInsert(ctx, ins);
}

// exact: queue and key must equal the row's (an empty value matches only an empty cell);
// otherwise an empty queue or key matches any.
Task<void> Store::deleteBindingsWhere(const Ctx& ctx, std::string vhost, std::string exchange, std::string queue,
                                      std::string key, bool exact) {
  // The rows are read in full before the first delete, and each match is then removed by its own
  // statement. An error ends the loop at once, with the earlier deletes already executed.
  RAVO_CO_TRY_ASSIGN(auto rs, co_await c_->Query(ctx, "SELECT rid, vhost, exchange, queue, rkey FROM r_m_amqp_bindings"));
  for (const auto& row : rs.Rows) {
    if (row.size() < 5) continue;
    if (textOf(row[1]) != vhost || textOf(row[2]) != exchange) continue;
    // For rows (q1, "") and (q1, "a"), a call with queue q1 and an empty key removes only the
    // first when exact is set, and both when it is not.
    if ((exact || !queue.empty()) && textOf(row[3]) != queue) continue;
    if ((exact || !key.empty()) && textOf(row[4]) != key) continue;
    std::string rid = textOf(row[0]);
    // Without a rid there is nothing to address the row by, so it is passed over and the rest are
    // still handled.
    if (rid.empty()) continue;
    RAVO_CO_TRY(co_await c_->Exec(ctx, Sprintf("DELETE FROM r_m_amqp_bindings WHERE rid = %s", ravodb::Lit(rid))));
  }
  co_return base::Ok();
}

Task<void> Store::DeleteBinding(const Ctx& ctx, std::string vhost, std::string exchange, std::string queue,
                                std::string key) {
  // Passing exact as true keeps an empty key from removing the queue's other bindings. When
  // nothing matches, the call still succeeds.
  co_return co_await deleteBindingsWhere(ctx, vhost, exchange, queue, key, true);
}

}  // namespace ravo::store
