#include "control/hosting/persistence.h"

#include "control/hosting/registration.h"

namespace ordelin::hosting {

namespace {

void PutWord(std::vector<std::uint8_t>& out, std::uint32_t w) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
}

std::uint32_t GetWord(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

bool SaveToPropertyBag(IPropertyBagAccess& bag, const PersistentState& state) {
    return bag.Write("_Version", static_cast<std::int32_t>(PERSIST_VERSION)) &&
           bag.Write("_ExtentX", state.extentX) && bag.Write("_ExtentY", state.extentY) &&
           bag.Write("_StockProps", 0);
}

bool LoadFromPropertyBag(IPropertyBagAccess& bag, PersistentState& state) {
    std::int32_t version = static_cast<std::int32_t>(PERSIST_VERSION);
    bag.Read("_Version", version);
    std::int32_t x = state.extentX, y = state.extentY;
    bag.Read("_ExtentX", x);
    bag.Read("_ExtentY", y);
    state.loadedVersion = static_cast<std::uint32_t>(version);
    state.extentX = x;
    state.extentY = y;
    return true;
}

std::vector<std::uint8_t> SaveToStream(const PersistentState& state) {
    std::vector<std::uint8_t> out;
    PutWord(out, PERSIST_VERSION);
    PutWord(out, static_cast<std::uint32_t>(state.extentX));
    PutWord(out, static_cast<std::uint32_t>(state.extentY));
    PutWord(out, 0);
    return out;
}

bool LoadFromStream(const std::uint8_t* data, std::size_t size, PersistentState& state) {
    if (!data || size < STREAM_STATE_SIZE) return false;
    const auto x = static_cast<std::int32_t>(GetWord(data + 4));
    const auto y = static_cast<std::int32_t>(GetWord(data + 8));
    state.loadedVersion = GetWord(data);
    state.extentX = x;
    state.extentY = y;
    return true;
}

}  // namespace ordelin::hosting
