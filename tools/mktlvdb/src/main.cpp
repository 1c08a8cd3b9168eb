// mktlvdb <script.sql> <database>: creates the database from the script when
// it does not exist yet; an existing database is left as it is.

#include <cstdio>
#include <string>

#include "MakeDb.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mktlvdb <script.sql> <database>\n");
        return 2;
    }
    std::string error;
    switch (mktlvdb::MakeDatabase(argv[1], argv[2], error)) {
        case 1: std::printf("mktlvdb: created %s\n", argv[2]); return 0;
        case 2: return 0;
        default: std::fprintf(stderr, "mktlvdb: %s\n", error.c_str()); return 1;
    }
}
