#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "control/hosting/drawing.h"
#include "control/hosting/persistence.h"

namespace {

using namespace ordelin::hosting;

class RecordingDc : public IDrawContext {
public:
    // One entry per call, in call order; comparing the whole list also reveals additional calls.
    std::vector<std::string> calls;
    void FillWithWhiteBrush(const Rect& r) override { calls.push_back("fill " + Text(r)); }
    void Ellipse(const Rect& r) override { calls.push_back("ellipse " + Text(r)); }
    static std::string Text(const Rect& r) {
        return std::to_string(r.left) + "," + std::to_string(r.top) + "," +
               std::to_string(r.right) + "," + std::to_string(r.bottom);
    }
};

TEST(Drawing, WhiteFaceThenInscribedEllipseIgnoringTheInvalidArea) {
    RecordingDc dc;
    // The invalid area differs from the bounds, so its use would show up in the recorded text. The
    // fill must come first, or it would paint over the ellipse.
    OnDraw(&dc, Rect{10, 20, 110, 70}, Rect{0, 0, 5, 5});
    EXPECT_EQ(dc.calls, (std::vector<std::string>{"fill 10,20,110,70", "ellipse 10,20,110,70"}));
    OnDraw(nullptr, Rect{0, 0, 100, 50}, Rect{});  // nothing to draw on: no effect, no crash
}

class MapBag : public IPropertyBagAccess {
public:
    std::map<std::string, std::int32_t> values;
    bool failWrites = false;
    bool Read(const std::string& name, std::int32_t& v) override {
        auto it = values.find(name);
        // A missing name leaves v alone and reports false, which is how the loader learns that it
        // has to use a default.
        if (it == values.end()) return false;
        v = it->second;
        return true;
    }
    bool Write(const std::string& name, std::int32_t v) override {
        // A failed write stores nothing, so the map keeps only what was accepted.
        if (failWrites) return false;
        values[name] = v;
        return true;
    }
};

TEST(Persistence, PropertyBagExchangesTheVersionAndExtent) {
    MapBag bag;
    PersistentState saved;
    saved.extentX = 5000;
    ASSERT_TRUE(SaveToPropertyBag(bag, saved));
    // Compares the whole map, so an additional or renamed property fails as well. Only the X
    // extent was set, so Y must be saved with its default.
    EXPECT_EQ(bag.values, (std::map<std::string, std::int32_t>{{"_Version", 0x10000},
                                                               {"_ExtentX", 5000},
                                                               {"_ExtentY", DEFAULT_EXTENT_Y},
                                                               {"_StockProps", 0}}));

    struct Case {
        const char* what;
        std::map<std::string, std::int32_t> bag;
        bool ok;
        std::uint32_t version;
        std::int32_t x, y;
    };
    // Missing names are replaced one by one: the older bag holds X = 10 but no Y, so only Y gets
    // the default. A stored 0 or -3 counts as a value and must not be replaced.
    const Case cases[] = {
        {"saved by us", bag.values, true, 0x10000, 5000, DEFAULT_EXTENT_Y},
        {"empty bag: defaults", {}, true, 0x10000, DEFAULT_EXTENT_X, DEFAULT_EXTENT_Y},
        {"older version converts",
         {{"_Version", 0x00000001}, {"_ExtentX", 10}},
         true,
         1,
         10,
         DEFAULT_EXTENT_Y},
        {"hidden control: zero extent", {{"_ExtentX", 0}, {"_ExtentY", 0}}, true, 0x10000, 0, 0},
        {"height kept as stored when negative",
         {{"_ExtentY", -3}},
         true,
         0x10000,
         DEFAULT_EXTENT_X,
         -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MapBag in;
        in.values = c.bag;
        PersistentState s;
        EXPECT_EQ(LoadFromPropertyBag(in, s), c.ok);
        EXPECT_EQ(s.loadedVersion, c.version);
        EXPECT_EQ(s.extentX, c.x);
        EXPECT_EQ(s.extentY, c.y);
    }

    MapBag failing;
    failing.failWrites = true;
    EXPECT_FALSE(SaveToPropertyBag(failing, saved));
}

TEST(Persistence, StreamFormRoundTripsAndRefusesShortOrBadData) {
    PersistentState s;
    // Four different bytes make the byte order visible: the extent is stored as 4, 3, 2, 1, right
    // after the version 0x10000 as 0, 0, 1, 0.
    s.extentX = 0x01020304;
    s.extentY = 7;
    const auto bytes = SaveToStream(s);
    ASSERT_EQ(bytes.size(), STREAM_STATE_SIZE);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<std::uint8_t>{0, 0, 1, 0, 4, 3, 2, 1}));

    PersistentState back;
    ASSERT_TRUE(LoadFromStream(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back.loadedVersion, 0x10000u);
    EXPECT_EQ(back.extentX, s.extentX);
    EXPECT_EQ(back.extentY, 7);

    // A single missing byte is enough for a refusal, and a null pointer is refused even with a
    // nonzero size. Neither may change the state, so the fields keep the values of a new object:
    // the default extent and version 0.
    PersistentState untouched;
    EXPECT_FALSE(LoadFromStream(bytes.data(), bytes.size() - 1, untouched));
    EXPECT_FALSE(LoadFromStream(nullptr, 16, untouched));
    EXPECT_EQ(untouched.extentX, DEFAULT_EXTENT_X);
    EXPECT_EQ(untouched.loadedVersion, 0u);

    // Zero is a valid extent in the stream as well and must not come back as the default.
    PersistentState hidden;
    hidden.extentX = 0;
    hidden.extentY = 0;
    const auto zero = SaveToStream(hidden);
    PersistentState loaded;
    ASSERT_TRUE(LoadFromStream(zero.data(), zero.size(), loaded));
    EXPECT_EQ(loaded.extentX, 0);
    EXPECT_EQ(loaded.extentY, 0);
}

}  // namespace
