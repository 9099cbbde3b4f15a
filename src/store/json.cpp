// JSON forms of the registry records, as the console shows them.
#include "store/store.hpp"

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

namespace ravo::store {

namespace json = boost::json;

namespace {

// Copies the strings one by one, since a std::vector<std::string> cannot stand as a value inside a
// json::object initializer list. An empty vector gives [], not null.
json::array names(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

// value_from finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the record types. "topics" is the number held in v.Topics, not a list of names.
void tag_invoke(const json::value_from_tag&, json::value& jv, const Vhost& v) {
  jv = json::object{{"name", v.Name},         {"dbname", v.DBName},   {"retention_days", v.RetentionDays},
                    {"description", v.Description}, {"created", v.Created}, {"topics", v.Topics},
                    {"anchor", v.Anchor}};
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const Topic& t) {
  jv = json::object{{"vhost", t.Vhost},
                    {"name", t.Name},
                    {"table", t.Table},
                    {"retention_days", t.RetentionDays},
                    {"description", t.Description},
                    {"created", t.Created},
                    {"subscriptions", t.Subscriptions}};
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const Sub& s) {
  jv = json::object{{"vhost", s.Vhost},   {"topic", s.Topic},     {"name", s.Name},    {"epoch", s.Epoch},
                    {"cursor", s.Cursor}, {"created", s.Created}, {"filter", s.Filter}};
}

// An empty "vhosts" array does not tell whether the user may reach all vhosts or none;
// "all_vhosts" decides that, so both keys are written.
void tag_invoke(const json::value_from_tag&, json::value& jv, const User& u) {
  jv = json::object{{"username", u.Username},
                    {"role", u.Role},
                    {"all_vhosts", u.All},
                    {"vhosts", names(u.Vhosts)},
                    {"created", u.Created}};
}

// The token's text lives in CreatedToken beside this record, so converting a Token cannot put it
// into the JSON.
void tag_invoke(const json::value_from_tag&, json::value& jv, const Token& t) {
  jv = json::object{{"name", t.Name}, {"all_vhosts", t.All}, {"vhosts", names(t.Vhosts)}, {"created", t.Created}};
}

}  // namespace ravo::store
