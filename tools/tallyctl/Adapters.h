#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "dgramkit/NetAdapters.h"

namespace tallyctl {

// One adapter as the operator tool's adapter choice shows it:
// "<description>(<first IPv4 address>)", for example "lo(127.0.0.1)".
std::string AdapterText(const NetAdapterInfo& adapter);

// Writes one line per adapter of the list.
void PrintAdapters(const NetAdapterInfo* first, std::ostream& out);

// `tallyctl adapters`: the machine's network adapters, one per line. Exit
// status 0 listed, 1 no adapter with an IPv4 address (or the list cannot be
// read), 2 usage error.
int RunAdapters(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tallyctl
