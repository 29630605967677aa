// Pairing of benchmark runs, wall-time ratios and the goal table.
#include "bench/ratio.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <sstream>

namespace omb::bench {
namespace {

// Turns the runs of paired benchmarks into ratios, checks them against registered goals and
// renders the result as text. The add functions append goals, figures and slow registrars to
// function-local statics, so a static initialiser in another translation unit finds its vector
// built whatever the initialisation order. make_sample brings one run to wall time, pair_up groups
// samples by pair name, reduces each side to medians and picks goal or figure, and format only
// prints the resulting Table. pair_up and format work from their arguments, not from the
// registries.
std::vector<Goal>& registry() {
  static std::vector<Goal> goals;
  return goals;
}

std::vector<Figure>& figure_registry() {
  static std::vector<Figure> figures;
  return figures;
}

std::vector<std::function<void()>>& slow_registrars() {
  static std::vector<std::function<void()>> registrars;
  return registrars;
}

const std::string kBaseline = "_Baseline";

// Matches one slash-separated part of a run name: "iterations:3" and "real_time" are modifiers,
// while a plain argument such as "920" is not.
bool is_modifier(const std::string& part) {
  static const char* const prefixes[] = {"iterations:", "repeats:", "min_time:", "min_warmup_time:", "threads:"};
  for (const char* prefix : prefixes) {
    if (part.rfind(prefix, 0) == 0) return true;
  }
  return part == "real_time" || part == "manual_time" || part == "process_time";
}

// Takes its values by copy, so sorting leaves the caller's order alone. An even count averages the
// middle two: 1, 2, 3, 4 gives 2.5. Empty input gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One side of a pair; the three vectors grow together, one entry per sample.
struct Side {
  std::vector<double> seconds, items, ideal;
};

// Whether the registration `registered` ("BM_X") covers `name` ("BM_X" or "BM_X/1/2").
bool covers(const std::string& registered, const std::string& name) {
  // The added slash keeps "BM_X" from covering "BM_XY".
  return name == registered || name.rfind(registered + "/", 0) == 0;
}

// The goal for pair `pair`: the goal named exactly, or the one of its function name; the last
// registered wins.
const Goal* goal_for(const std::string& pair, const std::vector<Goal>& goals) {
  const Goal* found = nullptr;
  for (const Goal& g : goals) {
    if (covers(g.pair, pair)) found = &g;
  }
  return found;
}

// The last covering figure wins, as with goals. The result points into `figures`, so it lasts only
// as long as that vector stays unchanged.
const Figure* figure_for(const std::string& name, const std::vector<Figure>& figures) {
  const Figure* found = nullptr;
  for (const Figure& f : figures) {
    if (covers(f.name, name)) found = &f;
  }
  return found;
}

std::string number(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", v);
  return buffer;
}

}  // namespace

int add_goal(Goal goal) {
  registry().push_back(std::move(goal));
  return static_cast<int>(registry().size()) - 1;
}

const std::vector<Goal>& goals() { return registry(); }

int add_figure(Figure figure) {
  figure_registry().push_back(std::move(figure));
  return static_cast<int>(figure_registry().size()) - 1;
}

const std::vector<Figure>& figures() { return figure_registry(); }

int add_slow(std::function<void()> registrar) {
  slow_registrars().push_back(std::move(registrar));
  return static_cast<int>(slow_registrars().size()) - 1;
}

bool slow_selected(const std::string& filter) { return filter.find("Full1080p") != std::string::npos; }

void register_slow(const std::string& filter) {
  if (!slow_selected(filter)) return;
  for (const auto& registrar : slow_registrars()) registrar();
}

Sample make_sample(const std::string& name, double iterations, double real_seconds, double cpu_seconds,
                   const std::string& time_type, double items_per_second, double ideal) {
  Sample s;
  s.name = name;
  if (iterations > 0) s.wall_seconds = real_seconds / iterations;
  if (items_per_second > 0 && real_seconds > 0) {
    const bool wall = time_type == "real_time" || time_type == "manual_time";
    // The rate was divided by the benchmark's chosen time, so multiplying by that same time
    // recovers the item count. At 100 items/s over 2 s of CPU time and 4 s of real time, that is
    // 200 items, or 50 per wall second.
    const double items = items_per_second * (wall ? real_seconds : cpu_seconds);
    s.items_per_wall_second = items / real_seconds;
  }
  s.ideal = ideal > 0 ? ideal : 0;
  return s;
}

std::string pair_name(const std::string& run_name) {
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive so that an empty part after a trailing slash is still visited; after
  // the last part, start is one past the size and the loop ends.
  while (start <= run_name.size()) {
    std::size_t end = run_name.find('/', start);
    if (end == std::string::npos) end = run_name.size();
    const std::string part = run_name.substr(start, end - start);
    // The first part is the function name and is kept whatever it looks like.
    // "BM_X/920/iterations:3/real_time" becomes "BM_X/920".
    if (start == 0 || !is_modifier(part)) {
      if (start != 0) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

Table pair_up(const std::vector<Sample>& samples, const std::vector<Goal>& goals,
              const std::vector<Figure>& figures) {
  // Keyed by the candidate's pair name: [0] the candidate, [1] the baseline.
  std::map<std::string, std::array<Side, 2>> sides;
  std::map<std::string, std::array<bool, 2>> present;
  for (const Sample& s : samples) {
    const std::string name = pair_name(s.name);
    // Without a slash, find returns npos, which substr would reject with an exception as a start;
    // clamped to the size, it yields an empty argument part.
    const std::size_t slash = std::min(name.find('/'), name.size());
    const std::string function = name.substr(0, slash);
    int which = 0;
    std::string key = name;
    if (function.size() > kBaseline.size() &&
        function.compare(function.size() - kBaseline.size(), kBaseline.size(), kBaseline) == 0) {
      which = 1;
      // Cuts the suffix out before the arguments: "BM_X_Baseline/920" is filed under "BM_X/920",
      // beside its candidate.
      key = function.substr(0, function.size() - kBaseline.size()) + name.substr(slash);
    }
    Side& side = sides[key][which];
    side.seconds.push_back(s.wall_seconds);
    side.items.push_back(s.items_per_wall_second);
    side.ideal.push_back(s.ideal);
    present[key][which] = true;
  }

  Table table;
  for (const auto& [key, pair] : sides) {
    const std::array<bool, 2>& has = present[key];
    // Only a lone candidate can become a figure; a lone baseline goes on to the unpaired list.
    if (has[0] && !has[1]) {
      if (const Figure* f = figure_for(key, figures)) {
        table.figures.push_back(FigureRow{key, median(pair[0].seconds), f->what});
        continue;
      }
    }
    if (!has[0] || !has[1]) {
      const std::size_t slash = std::min(key.find('/'), key.size());
      // A lone baseline gets its suffix back in front of the arguments, so it is listed under its
      // own name.
      table.unpaired.push_back(has[0] ? key : key.substr(0, slash) + kBaseline + key.substr(slash));
      continue;
    }
    const Side& c = pair[0];
    const Side& b = pair[1];
    Row row;
    row.pair = key;
    row.repetitions = static_cast<int>(std::min(c.seconds.size(), b.seconds.size()));
    const double c_items = median(c.items), b_items = median(b.items);
    // One sample without items on either side switches the whole pair to time per iteration. Both
    // sides hold samples here, so passing this test also means b_items is above zero.
    const bool by_items = std::all_of(c.items.begin(), c.items.end(), [](double v) { return v > 0; }) &&
                          std::all_of(b.items.begin(), b.items.end(), [](double v) { return v > 0; });
    const double c_seconds = median(c.seconds), b_seconds = median(b.seconds);
    if (by_items) {
      row.ratio = c_items / b_items;
    } else {
      // Time is inverted so that above 1 still means a faster candidate: 2 s for the baseline over
      // 0.5 s gives 4.
      row.ratio = c_seconds > 0 ? b_seconds / c_seconds : 0;
    }
    row.compared = row.ratio;
    if (const Goal* g = goal_for(key, goals)) {
      row.has_goal = true;
      row.goal = *g;
      if (g->against == Against::Ideal) {
        // Only the candidate's ideal counts. A ratio of 1.6 with an ideal of 2 compares as 0.8;
        // with no ideal reported it compares as 0, which misses any positive goal.
        const double ideal = median(c.ideal);
        row.compared = ideal > 0 ? row.ratio / ideal : 0;
      }
      row.met = g->applicable && row.compared >= g->at_least;
    }
    table.rows.push_back(row);
  }
  return table;
}

std::string format(const Table& table) {
  std::ostringstream out;
  for (const Row& row : table.rows) out << "ratio " << row.pair << ": " << number(row.ratio) << "\n";
  for (const FigureRow& f : table.figures) {
    out << "figure " << f.name << ": " << number(f.seconds) << " s (" << f.what << ")\n";
  }
  for (const std::string& name : table.unpaired) out << "unpaired " << name << "\n";
  // With no pairs there is no goal table, only the figure and unpaired lines.
  if (table.rows.empty()) return out.str();

  // Starts at the length of the heading "pair", so the column fits its title even when the names
  // are shorter.
  std::size_t width = 4;
  for (const Row& row : table.rows) width = std::max(width, row.pair.size());
  const auto line = [&](const std::string& pair, const std::string& ratio, const std::string& goal,
                        const std::string& met, const std::string& what) {
    std::string l = pair;
    // resize pads a short cell but also cuts a long one, so the fixed widths below must fit their
    // text: ">= 0.900 x ideal" takes 16 of the goal column's 18.
    l.resize(width + 2, ' ');
    std::string r = ratio;
    r.resize(10, ' ');
    std::string g = goal;
    g.resize(18, ' ');
    std::string m = met;
    m.resize(5, ' ');
    std::string text = l + r + g + m + what;
    // Drops the padding left at the end when `what` is empty.
    text.erase(text.find_last_not_of(' ') + 1);
    out << text << "\n";
  };
  out << "\n";
  line("pair", "ratio", "goal", "met", "");
  for (const Row& row : table.rows) {
    if (!row.has_goal) {
      line(row.pair, number(row.ratio), "-", "-", "");
      continue;
    }
    if (!row.goal.applicable) {
      line(row.pair, number(row.ratio), "n/a here", "-", row.goal.what);
      continue;
    }
    std::string goal = ">= " + number(row.goal.at_least);
    std::string ratio = number(row.ratio);
    if (row.goal.against == Against::Ideal) {
      goal += " x ideal";
      // Shows the value the goal was checked against, so it can differ from the raw ratio printed
      // for the same pair further up.
      ratio = number(row.compared);
    }
    // `met` was decided on unrounded values: 0.9996 against a goal of 1 prints as 1.000 with "NO".
    line(row.pair, ratio, goal, row.met ? "yes" : "NO", row.goal.what);
  }
  return out.str();
}

}  // namespace omb::bench
