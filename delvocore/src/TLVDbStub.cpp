// Stand-in for the local result store until its implementation lands: opens
// nothing, files nothing.

#include "delvocore/TLVDb.h"

struct TLVDb::Impl {
    std::string path;
};

TLVDb::TLVDb() : m_impl(std::make_unique<Impl>()) {}
TLVDb::~TLVDb() = default;
void TLVDb::SetPath(const std::string& path) { m_impl->path = path; }
std::string TLVDb::GetPath() const { return m_impl->path; }
int TLVDb::InitTLVDb(int, int) { return 0; }
void TLVDb::ClearTLVData(int) {}
void TLVDb::InsertKSXuanze(int, unsigned short, unsigned short, unsigned short, int) {}
void TLVDb::BeginFrame() {}
void TLVDb::EndFrame() {}
void TLVDb::CloseTLVDb() {}
int TLVDb::IsOpened() const { return 0; }
