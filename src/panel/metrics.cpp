// "GET /metrics": the broker's figures in the Prometheus text format, for scrapers.
//
// Access: a bearer token with access to every vhost (minted by an administrator with
// all_vhosts), sent as "Authorization: Bearer ...". The figures name every vhost, topic and
// subscription, so a token limited to some vhosts does not qualify. Loopback alone is not
// trusted: behind a reverse proxy on the same machine every remote request arrives from
// loopback, and scrapers send bearer tokens natively anyway.
#include "base/format.hpp"
#include "base/json.hpp"
#include "broker/broker.hpp"
#include "panel/internal.hpp"

#include <cctype>
#include <sstream>

namespace ravo::panel {

namespace {

// family and sample both put this before the name they are given, so the HELP, TYPE and value
// lines of one metric agree as long as both calls pass the same name.
constexpr std::string_view kPrefix = "ravo_murl_";

// Label values may hold backslashes, quotes and line feeds only in escaped form.
std::string labelValue(std::string_view v) {
  // One pass over the input, so a backslash added here is not escaped a second time: a"b comes out
  // as a\"b. Other bytes pass through as they are.
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

// Must run once before the samples of its name, since the text format expects the HELP and TYPE
// lines ahead of the values.
void family(std::ostringstream& out, std::string_view name, std::string_view type, std::string_view help) {
  out << "# HELP " << kPrefix << name << " " << help << "\n# TYPE " << kPrefix << name << " " << type << "\n";
}

// Expects labels already escaped and joined, without braces. With empty labels the braces are left
// out too: the name tasks and the value 3 give "ravo_murl_tasks 3".
template <typename T>
void sample(std::ostringstream& out, std::string_view name, std::string_view labels, T v) {
  out << kPrefix << name;
  if (!labels.empty()) out << "{" << labels << "}";
  out << " " << v << "\n";
}

// Returns the token, or an empty string for a missing header, another scheme or a blank token;
// metrics treats these alike. "BEARER  abc " gives "abc".
std::string bearerOf(std::string_view h) {
  if (h.size() < 7) return {};
  std::string scheme(h.substr(0, 7));
  // The scheme is compared without regard to case. The cast matters because tolower is undefined
  // for negative char values.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "bearer ") return {};
  h.remove_prefix(7);
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
  return std::string(h);
}

http::Response unauthorized() {
  http::Response res;
  res.status = 401;
  res.headers = {{"Content-Type", "application/json"}, {"WWW-Authenticate", "Bearer"}};
  res.body = base::ErrorJSON("metrics need a bearer token with access to every vhost") + "\n";
  return res;
}

asio::awaitable<void> metrics(Shared s, http::Request& r) {
  std::string token = bearerOf(r.Header("Authorization"));
  bool allowed = false;
  // Without a broker nothing can vouch for a token, so the answer stays 401, as it does for an
  // empty token.
  if (s->Broker && !token.empty()) {
    auto [tok, ok] = co_await s->Broker->Authorize(token, "main");
    // Authorize is asked about a single vhost, so ok alone does not show access to the others;
    // tok.All must hold as well.
    allowed = ok && tok.All;
  }
  if (!allowed) {
    co_await r.Respond(unauthorized());
    co_return;
  }
  co_await r.Respond(200, "text/plain; version=0.0.4; charset=utf-8", metricsText(*s));
}

}  // namespace

// Writes one family after another, each header directly followed by its samples. Without a broker
// only the process figures at the end appear.
std::string metricsText(const Server& s) {
  std::ostringstream out;
  if (s.Broker) {
    auto st = s.Broker->Stats();
    family(out, "published_total", "counter", "Messages stored by topic writers since the process started.");
    sample(out, "published_total", "", st.Published);
    family(out, "delivered_total", "counter", "Deliveries sent to workers, redeliveries included.");
    sample(out, "delivered_total", "", st.Delivered);
    family(out, "acked_total", "counter", "Acknowledgements that settled a delivery.");
    sample(out, "acked_total", "", st.Acked);
    family(out, "redelivered_total", "counter", "Redeliveries sent to workers.");
    sample(out, "redelivered_total", "", st.Redelivered);
    family(out, "gap_skipped_total", "counter", "Sequence numbers skipped over feed gaps.");
    sample(out, "gap_skipped_total", "", st.GapSkipped);

    auto q = s.Broker->Queue();
    family(out, "queued_ready", "gauge", "Messages ready for delivery across this process's live sessions.");
    sample(out, "queued_ready", "", q.Ready);
    family(out, "queued_in_flight", "gauge", "Messages delivered and not yet settled across live sessions.");
    sample(out, "queued_in_flight", "", q.InFlight);

    auto sessions = s.Broker->Sessions();
    // Built once and shared by the three session families: labels[k] belongs to sessions[k], so
    // neither vector may be reordered or resized between the loops.
    std::vector<std::string> labels;
    labels.reserve(sessions.size());
    for (const auto& i : sessions) {
      labels.push_back(base::Sprintf("vhost=\"%s\",topic=\"%s\",subscription=\"%s\"", labelValue(i.Vhost),
                                     labelValue(i.Topic), labelValue(i.Name)));
    }
    family(out, "subscription_lag", "gauge", "Messages between a live session's cursor and its topic's newest.");
    // One loop per family rather than one loop per session, because the format wants all the
    // samples of a metric in one group.
    for (std::size_t k = 0; k < sessions.size(); ++k) sample(out, "subscription_lag", labels[k], sessions[k].Lag);
    family(out, "subscription_in_flight", "gauge", "Deliveries of a live session not yet settled.");
    for (std::size_t k = 0; k < sessions.size(); ++k) {
      sample(out, "subscription_in_flight", labels[k], sessions[k].InFlight);
    }
    family(out, "subscription_workers", "gauge", "Workers attached to a live session.");
    for (std::size_t k = 0; k < sessions.size(); ++k) sample(out, "subscription_workers", labels[k], sessions[k].Workers);
  }
  auto mem = readMemory();
  family(out, "resident_memory_bytes", "gauge", "Resident memory of the process.");
  sample(out, "resident_memory_bytes", "", mem.sys);
  family(out, "heap_bytes", "gauge", "Bytes in live heap allocations.");
  sample(out, "heap_bytes", "", mem.heap);
  family(out, "tasks", "gauge", "Live tasks in the process's runtime.");
  sample(out, "tasks", "", liveTasks());
  return out.str();
}

base::Result<void> mountMetrics(const Shared& s, http::Router& mux) {
  // The handler keeps its own shared pointer, and metrics takes another by value, so the server
  // outlives every suspended request.
  return mux.Handle("GET /metrics", [s](http::Request& r) { return metrics(s, r); });
}

}  // namespace ravo::panel
