#include "firewall/planner.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "firewall/commands.h"
#include "firewall/elements.h"
#include "firewall/layout.h"
#include "firewall/names.h"
#include "firewall/table_check.h"

namespace brimvale::nft {
namespace {

/// Whether a rule text refers to set `name` ("@name" as a whole word).
bool refers_to(std::string_view text, std::string_view name) {
  const std::string ref = fmt::format("@{}", name);
  for (std::size_t at = text.find(ref); at != std::string_view::npos;
       at = text.find(ref, at + 1)) {
    const std::size_t end = at + ref.size();
    if (end == text.size() || text[end] == ' ') return true;
  }
  return false;
}

std::string describe(const LiveChain& chain, std::string_view name) {
  if (!chain.base()) return fmt::format("chain {}", name);
  return fmt::format("chain {} {{ type {} hook {} priority {}; policy {}; }}", name, chain.type,
                     chain.hook, chain.priority.value_or(0), chain.policy);
}

std::string describe(const LiveElement& element, std::string_view map) {
  return fmt::format("element {} : {} of map {}", element.key, element.data, map);
}

class Writer {
 public:
  explicit Writer(KeptValues kept) : kept_(kept) {}

  /// A command that changes the ruleset.
  void line(std::string text) {
    if (text.empty()) return;
    changes_ = true;
    append(text);
  }
  /// A command that changes nothing where the ruleset is already as wanted
  /// (setting the valid values it already holds): written only where kept
  /// values are set anew.
  void idempotent(std::string text) {
    if (kept_ == KeptValues::SetAnew) append(text);
  }

  bool changes() const { return changes_; }
  /// A repair, which changes only what differs from the protection.
  bool repairs() const { return kept_ == KeptValues::Leave; }
  /// The text without the slack its growth left: the library holds it
  /// (and copies of its own) beside the whole transaction's work.
  std::string take() {
    out_.shrink_to_fit();
    return std::move(out_);
  }

 private:
  void append(const std::string& text) {
    if (text.empty()) return;
    if (!out_.empty()) out_ += '\n';
    out_ += text;
  }

  KeptValues kept_;
  std::string out_;
  bool changes_ = false;
};

/// A value of a set of the earlier layout, keyed by the value alone.
std::optional<std::uint32_t> parse_value(std::string_view key) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (key.empty() || ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

/// Bans keep their own times.
constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();

std::string join_elements(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& key : keys) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

/// What a comparison of the live table with the declared one found.
struct Survey {
  std::vector<std::string> removed;
  bool rebuild = false;
  std::vector<std::string> stale_chains;
  std::vector<std::string> stale_sets;
  std::set<std::string> replaced_sets;
  /// Keys to delete, by map.
  std::map<std::string_view, std::vector<std::string>> stale_dispatch;
};

void survey_chains(const LiveTable& live, const TableSpec& spec, Survey& s) {
  std::map<std::string_view, const ChainSpec*> chains;
  for (const ChainSpec& c : spec.chains) chains[c.name] = &c;
  for (const auto& [name, chain] : live.chains) {
    const auto wanted = chains.find(name);
    if (wanted != chains.end()) {
      if (!declared_as(chain, *wanted->second)) {
        s.removed.push_back(describe(chain, name));
        s.rebuild = true;
        continue;
      }
      if (!rules_as(chain, *wanted->second)) {
        for (const LiveRule& rule : chain.rules) {
          if (!written_by_daemon(rule.text)) {
            s.removed.push_back(fmt::format("rule \"{}\" in chain {}", rule.text, name));
          }
        }
      }
    } else if (!chain.base() &&
               (per_port_name(name, ObjectKind::Chain) || guess_profile_chain(name))) {
      s.stale_chains.push_back(name);
    } else {
      s.removed.push_back(describe(chain, name));
      s.rebuild = true;
    }
  }
}

void survey_sets(const LiveTable& live, const TableSpec& spec, Survey& s) {
  std::map<std::string_view, const SetSpec*> sets;
  for (const SetSpec& set : spec.sets) sets[set.name] = &set;
  for (const auto& [name, set] : live.sets) {
    const auto wanted = sets.find(name);
    if (wanted != sets.end()) {
      if (!declared_as(set, *wanted->second)) s.replaced_sets.insert(name);
    } else if (!set.map && per_port_name(name, ObjectKind::Set)) {
      s.stale_sets.push_back(name);
    } else {
      s.removed.push_back(fmt::format("{} {}", set.map ? "map" : "set", name));
      s.rebuild = true;
    }
  }
  for (const LiveObject& object : live.objects) {
    s.removed.push_back(fmt::format("{} {}", object.kind, object.name));
    s.rebuild = true;
  }
}

void survey_dispatch(const LiveTable& live, const TableSpec& spec, Survey& s) {
  for (const DispatchMap& dispatch : dispatch_maps(spec)) {
    const auto map = live.sets.find(std::string(dispatch.map));
    if (map == live.sets.end() || s.replaced_sets.contains(map->first) || !map->second.elements) {
      continue;
    }
    for (const LiveElement& element : *map->second.elements) {
      const auto port = parse_port(element.key);
      if (!port) {
        s.removed.push_back(describe(element, dispatch.map));
        s.rebuild = true;
        continue;
      }
      const auto wanted = dispatch.chains->find(*port);
      if (wanted != dispatch.chains->end() && element.data == jump_to(wanted->second)) continue;
      s.stale_dispatch[dispatch.map].push_back(element.key);
      // A port's own element that leads elsewhere than it should is no
      // other program's.
      constexpr std::string_view kJump = "jump ";
      if (!element.data.starts_with(kJump) ||
          !dispatch.own(std::string_view(element.data).substr(kJump.size()), *port)) {
        s.removed.push_back(describe(element, dispatch.map));
      }
    }
  }
}

Survey survey(const LiveTable& live, const TableSpec& spec) {
  Survey s;
  survey_chains(live, spec, s);
  survey_sets(live, spec, s);
  survey_dispatch(live, spec, s);
  return s;
}

/// Writes the commands that make `live` (null: an empty table) into spec,
/// carrying elements of replaced sets from carry_from, in three passes:
/// the removals, so that nothing refers to what goes; the creations, each
/// object before what names it; then the elements.
class TableWriter {
 public:
  TableWriter(const LiveTable* live, const LiveTable* carry_from, const Survey& survey,
              const TableSpec& spec, const Protection& want, Writer& out)
      : live_(live), carry_from_(carry_from), survey_(survey), spec_(spec), out_(out) {
    for (const PortProtection& port : want.ports) ports_[port.settings.port] = &port;
    for (const SetSpec& set : spec.sets) {
      if (live_set(set.name) == nullptr || survey.replaced_sets.contains(set.name)) {
        added_sets_.insert(set.name);
      }
    }
    // Chains to write: new ones, those whose rules differ, and those that
    // refer to a set about to be replaced (a rule names the set it was made
    // with; within the transaction nothing sees the chain empty).
    for (const ChainSpec& chain : spec.chains) {
      const LiveChain* found = live_chain(chain.name);
      bool write_it = found == nullptr || !rules_as(*found, chain);
      for (const std::string& replaced : survey.replaced_sets) {
        for (const RuleRow& rule : chain.rules) {
          write_it = write_it || refers_to(rule.text, replaced);
        }
      }
      if (write_it) written_chains_.insert(chain.name);
    }
  }

  void write() {
    removals();
    creations();
    dispatch_elements();
    restarted_port_elements();
    for (const SetSpec& set : spec_.sets) set_elements(set);
  }

 private:
  const LiveChain* live_chain(const std::string& name) const {
    if (live_ == nullptr) return nullptr;
    const auto found = live_->chains.find(name);
    return found == live_->chains.end() ? nullptr : &found->second;
  }
  const LiveSet* live_set(const std::string& name) const {
    if (live_ == nullptr) return nullptr;
    const auto found = live_->sets.find(name);
    return found == live_->sets.end() ? nullptr : &found->second;
  }

  /// The chains to rewrite and those that go are flushed; then what goes
  /// goes: the map's elements before the chains they lead to, the rules
  /// (flushed) before the sets they name.
  void removals() {
    for (const ChainSpec& chain : spec_.chains) {
      if (live_chain(chain.name) != nullptr && written_chains_.contains(chain.name)) {
        out_.line(object_command("flush chain", chain.name));
      }
    }
    for (const std::string& chain : survey_.stale_chains) {
      out_.line(object_command("flush chain", chain));
    }
    for (const auto& [map, keys] : survey_.stale_dispatch) {
      if (survey_.replaced_sets.contains(std::string(map))) continue;
      for (const std::string& key : keys) out_.line(object_command("delete element", map, key));
    }
    for (const SetSpec& set : spec_.sets) {
      if (!survey_.replaced_sets.contains(set.name)) continue;
      out_.line(object_command(live_set(set.name)->map ? "delete map" : "delete set", set.name));
    }
    for (const std::string& chain : survey_.stale_chains) {
      out_.line(object_command("delete chain", chain));
    }
    for (const std::string& set : survey_.stale_sets) {
      out_.line(object_command("delete set", set));
    }
  }

  /// The table, the sets and chains it lacks, and the rules of the chains
  /// to write.
  void creations() {
    if (live_ == nullptr) out_.line(std::string(kAddTableCommand));
    for (const SetSpec& set : spec_.sets) {
      if (!added_sets_.contains(set.name)) continue;
      out_.line(object_command(fmt::format("add {}", kind_word(set)), set.name, declaration(set)));
    }
    for (const ChainSpec& chain : spec_.chains) {
      if (live_chain(chain.name) != nullptr) continue;
      out_.line(object_command("add chain", chain.name, declaration(chain)));
    }
    for (const ChainSpec& chain : spec_.chains) {
      if (!written_chains_.contains(chain.name)) continue;
      for (const RuleRow& rule : chain.rules) out_.line(add_rule_command(chain.name, rule.text));
    }
  }

  /// The maps lead each port to its chains, which now exist.
  void dispatch_elements() {
    for (const DispatchMap& dispatch : dispatch_maps(spec_)) {
      const LiveSet* map = live_set(std::string(dispatch.map));
      const bool fresh = added_sets_.contains(std::string(dispatch.map));
      // Looked up by key: a map holds an element for every port.
      std::set<std::pair<std::string_view, std::string_view>> present;
      if (!fresh && map != nullptr && map->elements) {
        for (const LiveElement& e : *map->elements) present.emplace(e.key, e.data);
      }
      std::vector<std::string> missing;
      for (const auto& [port, chain] : *dispatch.chains) {
        const std::string data = jump_to(chain);
        if (!present.contains({std::to_string(port), data})) {
          missing.push_back(fmt::format("{} : {}", port, data));
        }
      }
      if (!missing.empty()) {
        out_.line(object_command("add element", dispatch.map, join_elements(missing)));
      }
    }
  }

  /// A port that is new or whose settings changed starts its counts and
  /// limits afresh, as its chain's counters do: the sets keyed by port would
  /// otherwise go on with the counts of its earlier settings (or of an
  /// earlier time it was protected) and keep the limits their elements were
  /// made with. A repair leaves them, whatever the protection says. An add
  /// before the delete makes the delete hold whether or not the packet path
  /// made the element.
  void restarted_port_elements() {
    if (out_.repairs()) return;
    std::set<std::uint16_t> restarted;
    for (const auto& [port, protection] : ports_) {
      if (protection->counts_afresh) restarted.insert(port);
    }
    if (restarted.empty()) return;
    std::vector<std::string> keys;
    for (std::uint16_t port : restarted) keys.push_back(std::to_string(port));
    const std::string ports = join_elements(keys);
    for (std::string_view name :
         {kLimitedCountSet, kBannedCountSet, kUntrackedLimitSet, kRecordLimitSet}) {
      const std::string set(name);
      if (live_set(set) == nullptr || added_sets_.contains(set)) continue;
      out_.line(object_command("add element", set, ports));
      out_.line(object_command("delete element", set, ports));
    }
  }

  void set_elements(const SetSpec& set) {
    if (set.elements) return exempt_elements(set);
    if (set.name == kValidSet) return valid_elements(set);
    carried_elements(set);
  }

  /// Exempt sources: exactly the wanted ones.
  void exempt_elements(const SetSpec& set) {
    const bool fresh = added_sets_.contains(set.name);
    std::vector<std::string> have;
    if (!fresh && live_set(set.name)->elements) {
      for (const LiveElement& e : *live_set(set.name)->elements) have.push_back(e.key);
    }
    std::vector<std::string> wanted = *set.elements;
    std::sort(have.begin(), have.end());
    std::sort(wanted.begin(), wanted.end());
    if (!fresh && have != wanted && !have.empty()) out_.line(object_command("flush set", set.name));
    if ((fresh || have != wanted) && !set.elements->empty()) {
      out_.line(object_command("add element", set.name, join_elements(*set.elements)));
    }
  }

  /// Set anew in any case, so that every value has its exact remaining
  /// time; that alone is no change. A set that holds anything else than
  /// the values the daemon published (another process's, or none after a
  /// flush) is a change. Unlisted, it is taken as it should be.
  void valid_elements(const SetSpec& set) {
    const bool fresh = added_sets_.contains(set.name);
    const LiveSet* found = live_set(set.name);
    const bool exact = !fresh && found != nullptr &&
                       (!found->elements || holds_published(*found->elements));
    const auto write_line = [&](std::string text) {
      if (exact) {
        out_.idempotent(std::move(text));
      } else {
        out_.line(std::move(text));
      }
    };
    if (!fresh) write_line(object_command("flush set", set.name));
    // Every port's values in one command: each command costs the library a
    // parse of its own and about a kilobyte of memory until the
    // transaction is sent.
    std::vector<std::pair<std::string, std::uint64_t>> values;
    for (const auto& [port, protection] : ports_) {
      for (const TimedValue& v : protection->valid) {
        values.emplace_back(value_key(v.value, port), v.timeout);
      }
    }
    write_line(add_elements_command(set.name, values));
  }

  /// Whether the valid set holds each port's published values and nothing
  /// else (see holds_exactly).
  bool holds_published(const std::vector<LiveElement>& elements) const {
    std::map<std::uint16_t, std::vector<LiveElement>> by_port;
    for (const auto& [port, protection] : ports_) by_port[port];
    for (const LiveElement& element : elements) {
      const auto key = parse_value_key(element.key);
      const auto port = key ? by_port.find(key->port) : by_port.end();
      if (port == by_port.end()) {
        // An element about to go is the value of a period that has just
        // ended, of a port that may have just left.
        if (element.expires && *element.expires <= 1) continue;
        return false;
      }
      port->second.push_back(
          {std::to_string(key->value), element.data, element.expires, element.packets});
    }
    for (const auto& [port, held] : by_port) {
      const PortProtection& protection = *ports_.at(port);
      if (!holds_exactly(held, protection.valid,
                         std::max<std::uint64_t>(1, protection.settings.tolerance))) {
        return false;
      }
    }
    return true;
  }

  /// A port's used values held in a set of the earlier layout, one set a
  /// port, and going with this change: they move into the shared set.
  void earlier_used_values(TimedKeys& carried) const {
    if (carry_from_ == nullptr) return;
    for (const auto& [name, set] : carry_from_->sets) {
      const auto port = port_of(name, kEarlierInvalidatedSet);
      if (!port || !ports_.contains(*port) || !set.elements) continue;
      const std::uint64_t cap = used_value_timeout(ports_.at(*port)->settings);
      for (const LiveElement& element : *set.elements) {
        const auto value = parse_value(element.key);
        if (!value || !element.expires) continue;
        merge(carried, value_key(*value, *port),
              std::min(std::max<std::uint64_t>(*element.expires, 1), cap));
      }
    }
  }

  /// The used values a replaced set held (or one of the earlier layout's),
  /// the bans a replaced set held, and the used values that want gives.
  void carried_elements(const SetSpec& set) {
    TimedKeys carried;
    const bool used_set = set.name == kInvalidatedSet;
    if (set.carry && (live_ == nullptr || survey_.replaced_sets.contains(set.name))) {
      const LiveSet* source = nullptr;
      if (carry_from_ != nullptr) {
        const auto it = carry_from_->sets.find(set.name);
        if (it != carry_from_->sets.end()) source = &it->second;
      }
      if (source != nullptr && source->elements) {
        for (const LiveElement& element : *source->elements) {
          // An element listed with 0 s left is still held for a fraction of
          // a second; holding it a second longer is the safe side.
          if (!element.expires) continue;
          std::uint64_t timeout = std::max<std::uint64_t>(*element.expires, 1);
          if (used_set) {
            // A used value is capped at its port's time; one of a port no
            // longer protected needs no holding.
            const auto key = parse_value_key(element.key);
            if (!key || !ports_.contains(key->port)) continue;
            timeout = std::min(timeout, used_value_timeout(ports_.at(key->port)->settings));
          }
          merge(carried, element.key, timeout);
        }
      }
    }
    if (used_set) {
      earlier_used_values(carried);
      // A value the kept set still holds keeps the kernel's own time: only
      // those it lost (a flush by hand, say) are added back.
      const LiveSet* found = live_set(set.name);
      std::set<std::string> held;
      if (!added_sets_.contains(set.name) && found != nullptr && found->elements) {
        for (const LiveElement& element : *found->elements) held.insert(element.key);
      }
      for (const auto& [port, protection] : ports_) {
        const std::uint64_t cap = used_value_timeout(protection->settings);
        for (const TimedValue& v : protection->used) {
          const std::string key = value_key(v.value, port);
          if (!held.contains(key)) merge(carried, key, std::min(v.timeout, cap));
        }
      }
    }
    out_.line(add_elements_command(set.name, fit_elements(carried, kNoCap, set.size)));
  }

  const LiveTable* live_;
  const LiveTable* carry_from_;
  const Survey& survey_;
  const TableSpec& spec_;
  Writer& out_;
  std::map<std::uint16_t, const PortProtection*> ports_;
  /// The sets that are added by this plan (new or replaced).
  std::set<std::string> added_sets_;
  std::set<std::string> written_chains_;
};

void write(const LiveTable* live, const LiveTable* carry_from, const Survey& survey,
           const TableSpec& spec, const Protection& want, Writer& out) {
  TableWriter(live, carry_from, survey, spec, want, out).write();
}

/// A port left closed by an earlier run stays closed: its chain joins spec.
void keep_closed(const LiveTable& live, TableSpec& spec) {
  for (const auto& [name, chain] : live.chains) {
    const auto port = port_of(name, kPortChain);
    if (!port || chain.base() || spec.dispatch.contains(*port)) continue;
    for (Action action : {Action::Drop, Action::Reject}) {
      if (chain.rules.size() == 1 && chain.rules[0].text == closing_rule(action).text) {
        spec.chains.push_back({name, {}, {closing_rule(action)}});
        spec.dispatch[*port] = name;
      }
    }
  }
}

/// The sets the listing left the elements out of that the plan needs:
/// those that must move into a replacement (or a new table), those of a
/// kept set that used values may have to be added back to, the used sets
/// of the earlier layout, whose values move into the shared one, and the
/// valid set if it stays, which is compared with the values published.
std::vector<std::string> elements_needed(const LiveTable& live, const Survey& found,
                                         const TableSpec& spec, const Protection& want) {
  std::vector<std::string> needed;
  const bool used_given =
      std::ranges::any_of(want.ports, [](const PortProtection& p) { return !p.used.empty(); });
  for (const SetSpec& set : spec.sets) {
    const auto it = live.sets.find(set.name);
    if (!set.carry || it == live.sets.end() || it->second.elements) continue;
    if (found.rebuild || found.replaced_sets.contains(set.name) ||
        (set.name == kInvalidatedSet && used_given)) {
      needed.push_back(set.name);
    }
  }
  for (const auto& [name, set] : live.sets) {
    if (!set.elements && port_of(name, kEarlierInvalidatedSet)) needed.push_back(name);
  }
  if (found.rebuild) return needed;
  const auto valid = live.sets.find(std::string(kValidSet));
  if (valid != live.sets.end() && !valid->second.elements &&
      !found.replaced_sets.contains(valid->first)) {
    needed.push_back(valid->first);
  }
  return needed;
}

}  // namespace

Plan plan_protection(const std::optional<LiveTable>& live, const Protection& want,
                     KeptValues kept) {
  Plan plan;
  TableSpec spec = table_spec(want);
  Writer out(kept);
  if (!live) {
    write(nullptr, nullptr, Survey{}, spec, want, out);
    plan.commands = out.take();
    return plan;
  }
  if (want.keep_closed) keep_closed(*live, spec);

  Survey found = survey(*live, spec);
  plan.removed = found.removed;
  plan.needs_elements = elements_needed(*live, found, spec, want);
  if (!plan.needs_elements.empty()) return plan;

  if (found.rebuild) {
    out.line(std::string(kDeleteTableCommand));
    write(nullptr, &*live, Survey{}, spec, want, out);
  } else {
    write(&*live, &*live, found, spec, want, out);
  }
  plan.changes = out.changes();
  plan.commands = out.take();
  return plan;
}

std::vector<std::string> foreign_objects(const LiveTable& live, const WantedTable& wanted) {
  if (!wanted.want.keep_closed) return survey(live, wanted.spec).removed;
  // The closed chains an earlier run left are the daemon's own.
  TableSpec spec = wanted.spec;
  keep_closed(live, spec);
  return survey(live, spec).removed;
}

}  // namespace brimvale::nft
