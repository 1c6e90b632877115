/*
 * Collects result rows and writes them out twice, as an aligned table on standard output and as
 * CSV. Rows hold text that is already formatted: callers reduce repeated runs with median, turn
 * the number into text with fixed and add the row, so printing only measures and pads strings.
 */
#include "bench/bench_report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace bench {

namespace {

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes: 3
// "big" ones, late becomes "3 ""big"" ones, late".
std::string csv_field(const std::string& text)
{
    if (text.find_first_of(",\"\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double median(std::vector<double> values)
{
    // No values give 0, which looks like a result, so callers test for emptiness first. Otherwise
    // {10, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void report::print(const std::string& heading) const
{
    // The starting widths are the lengths of the column titles.
    std::size_t w_fig = 6, w_val = 5, w_unit = 4, w_target = 6;
    for (const report_row& r : rows_) {
        w_fig = std::max(w_fig, r.figure.size());
        w_val = std::max(w_val, r.value.size());
        w_unit = std::max(w_unit, r.unit.size());
        w_target = std::max(w_target, r.target.size());
    }
    std::printf("\n%s\n\n", heading.c_str());
    std::printf("%-*s  %*s  %-*s  %4s  %-*s  %-6s  %s\n", int(w_fig), "figure", int(w_val), "value",
                int(w_unit), "unit", "runs", int(w_target), "target", "status", "note");
    std::printf("%s\n", std::string(w_fig + w_val + w_unit + w_target + 30, '-').c_str());
    for (const report_row& r : rows_)
        std::printf("%-*s  %*s  %-*s  %4d  %-*s  %-6s  %s\n", int(w_fig), r.figure.c_str(), int(w_val),
                    r.value.c_str(), int(w_unit), r.unit.c_str(), r.runs, int(w_target), r.target.c_str(),
                    r.status.c_str(), r.note.c_str());
    std::fflush(stdout);
}

bool report::write_csv(const std::string& path, const std::string& heading) const
{
    std::ofstream out(path, std::ios::trunc);
    out << "# " << heading << "\n";
    out << "figure,value,unit,runs,target,status,note\n";
    for (const report_row& r : rows_)
        out << csv_field(r.figure) << ',' << csv_field(r.value) << ',' << csv_field(r.unit) << ',' << r.runs
            << ',' << csv_field(r.target) << ',' << csv_field(r.status) << ',' << csv_field(r.note) << "\n";
    return static_cast<bool>(out);
}

}  // namespace bench
