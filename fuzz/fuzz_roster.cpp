// tallyctl export's roster reader (a CSV file from anywhere: keypad,name
// lines, quotes, a byte order mark, any line ends) on any bytes, and the CSV
// and JSON writers on the same bytes as a cell.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Export.h"
#include "Roster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    tallyctl::Roster roster;
    std::string error;
    if (roster.Parse(bytes, error)) {
        if (!error.empty() && roster.Size() == 0) __builtin_trap();
        std::string name;
        for (unsigned serial : {0u, 1u, 3u, 65535u}) (void)roster.Find(serial, nullptr, name);
        for (const auto& entry : roster.Entries())
            if (entry.name.empty() || entry.line < 1) __builtin_trap();
    } else if (error.rfind("line ", 0) != 0 && error.find("MiB") == std::string::npos) {
        __builtin_trap();
    }
    const std::string cell = tallyctl::CsvCell(bytes, true);
    const std::string json = tallyctl::JsonText(bytes);
    // Neither output may hold a raw control character outside quotes (CSV) or at all (JSON).
    for (char c : json)
        if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
    if (!cell.empty() && cell.find_first_of("\r\n,\"") != std::string::npos && cell.front() != '"') __builtin_trap();
    return 0;
}
