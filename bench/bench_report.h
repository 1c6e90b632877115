#pragma once
// The benchmark's report: one table on standard output and the same rows as CSV.
#include <string>
#include <vector>

namespace bench {

struct report_row {
    std::string figure;
    std::string value;   // "n/a" when not measured
    std::string unit;
    int runs = 0;        // runs behind the median
    std::string target;  // what the project aims for, when it says
    std::string status;  // "met", "short", or empty
    std::string note;
};

class report {
public:
    void add(report_row row) { rows_.push_back(std::move(row)); }
    void print(const std::string& heading) const;
    // Writes the CSV; false when the file cannot be written.
    bool write_csv(const std::string& path, const std::string& heading) const;

private:
    std::vector<report_row> rows_;
};

std::string fixed(double value, int decimals);
double median(std::vector<double> values);

}  // namespace bench
