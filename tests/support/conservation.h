#pragma once
// Conservation of sessions for tests that run the real manager: every session put in
// ends in exactly one place (an output directory, an error directory, the archive with
// Archiv.xml) or is deleted by a return code that deletes; none is found twice.
//
//   conservation::places where{{"out/main", root + "/out/main"}, {"E_XML", ...},
//                              {conservation::archive_place, root + "/data"}};
//   auto found = conservation::take_census(where);
//   auto faults = conservation::check(found, put_in, {"deleted-one"}, {"released-one"},
//                                     root + "/data");
//   EXPECT_TRUE(faults.empty()) << conservation::describe(faults);
//
// A session is known by its FSI file name without ".fsi.xml" or ".xml".
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace conservation {

// Name of the place that stands for the archive.
extern const char* const archive_place;

// Named directories searched, each with everything below it.
using places = std::vector<std::pair<std::string, std::string>>;
// Session name -> the place names where its FSI was found (once per file found).
using census = std::map<std::string, std::vector<std::string>>;

// Adds the fixed error directories below errordir, then those of the named queues,
// each a place of its directory's name.
void add_error_places(places& where, const std::string& errordir,
                      const std::vector<std::string>& queue_names = {});

// Session name of an FSI file name; empty for a file that is no FSI.
std::string session_name(const std::string& file_name);
// Every FSI below every place (Archiv.xml is no FSI).
census take_census(const places& where);
// Session names that the archive's Archiv.xml lists (none when the file is missing).
std::set<std::string> archiv_xml_sessions(const std::string& rootdir);

// Faults: a session put in and found nowhere unless deleted; found more than once;
// found though deleted; found but never put in; in the archive but listed neither in
// Archiv.xml nor among the released ones (their slot freed, files left to the archive).
std::vector<std::string> check(const census& found, const std::set<std::string>& put_in,
                               const std::set<std::string>& deleted,
                               const std::set<std::string>& released,
                               const std::string& rootdir);
// The same for a run that did not end regularly, where a session may lie in two places
// (delivered, and moved out of the archive by the next start): a session put in and
// found nowhere unless deleted; found but never put in; in the archive but listed
// neither in Archiv.xml nor among the released ones. Found more than once is no fault.
std::vector<std::string> check_none_lost(const census& found, const std::set<std::string>& put_in,
                                         const std::set<std::string>& deleted,
                                         const std::set<std::string>& released,
                                         const std::string& rootdir);
// One fault a line.
std::string describe(const std::vector<std::string>& faults);
// The place where the session lies, or empty when it lies nowhere or in several places.
std::string place_of(const census& found, const std::string& session);

}  // namespace conservation
