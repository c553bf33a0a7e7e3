// Placeholder until the store on disk lands: no object is ever stored.
#include "cache/cachestore.h"

#include "cache/cacheindex.h"

std::atomic<CacheStore*> CacheStore::instance{nullptr};

CacheObject::CacheObject(CacheStore& __store, int64_t __number, std::string __key,
                         uint64_t __length, bool __varyMarker)
    : store(__store), number(__number), key(std::move(__key)), length(__length),
      varyMarker(__varyMarker) {}
CacheObject::~CacheObject() = default;
CacheObject::Head CacheObject::getHead() const {
    MutexGuard guard(lock);
    return head;
}
void CacheObject::updateHead(const Head& __head) {
    MutexGuard guard(lock);
    head = __head;
}
uint64_t CacheObject::getPresentFrom(uint64_t) const {
    return 0;
}
std::vector<ByteSpan> CacheObject::getSpans() const {
    return {};
}
bool CacheObject::claimWriter() {
    return !writing.exchange(true);
}
bool CacheObject::write(uint64_t, const char*, size_t) {
    return false;
}
void CacheObject::releaseWriter() {
    writing.store(false);
}

CacheStore::CacheStore(CacheSettings __settings) : settings(std::move(__settings)) {}
CacheStore::~CacheStore() = default;
std::unique_ptr<CacheStore> CacheStore::open(const CacheSettings&, std::string& __error) {
    __error = "the download cache is not built yet";
    return nullptr;
}
std::shared_ptr<CacheObject> CacheStore::find(const std::string&) {
    return nullptr;
}
std::shared_ptr<CacheObject> CacheStore::create(const std::string&, const CacheObject::Head&,
                                                uint64_t) {
    return nullptr;
}
void CacheStore::markVarying(const std::string&) {}
bool CacheStore::remove(const std::string&) {
    return false;
}
void CacheStore::countServed(Served, uint64_t) {}
CacheStore::Figures CacheStore::getFigures() {
    return {};
}
bool CacheStore::makeRoom(uint64_t) {
    return false;
}
