/*
 * Formats and prints the IPv4 adapter list from NetAdapters for `tallyctl adapters`. RunAdapters
 * checks the arguments and fetches the list, and PrintAdapters walks it through each entry's next
 * pointer, writing AdapterText for each entry.
 */
#include "Adapters.h"

namespace tallyctl {

namespace {

const char kAdaptersUsage[] =
    "usage: tallyctl adapters\n"
    "\n"
    "Lists the network adapters that have an IPv4 address, one per line, as the\n"
    "operator tool offers them for its local address: the interface name and its\n"
    "first IPv4 address, \"lo(127.0.0.1)\".\n"
    "exit status: 0 listed, 1 no adapter with an IPv4 address, 2 usage error.\n";

}  // namespace

std::string AdapterText(const NetAdapterInfo& adapter) {
    return std::string(adapter.description) + "(" + adapter.ipAddress + ")";
}

void PrintAdapters(const NetAdapterInfo* first, std::ostream& out) {
    // A null `first` prints nothing.
    for (const NetAdapterInfo* a = first; a != nullptr; a = a->next) out << AdapterText(*a) << '\n';
}

int RunAdapters(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // --help anywhere wins, even when other arguments are wrong.
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            out << kAdaptersUsage;
            return 0;
        }
    }
    // Any other argument is an error; only the first is named.
    if (!args.empty()) {
        err << "tallyctl adapters: unexpected argument \"" << args.front() << "\"\n" << kAdaptersUsage;
        return 2;
    }
    NetAdapters adapters;
    // A null list means no adapter to show, exit status 1.
    const NetAdapterInfo* first = adapters.GetNetAdapterList();
    if (first == nullptr) {
        err << "tallyctl adapters: no network adapter with an IPv4 address\n";
        return 1;
    }
    PrintAdapters(first, out);
    return 0;
}

}  // namespace tallyctl
