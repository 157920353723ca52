// The resources Ordelin.ocx carries, read back from the built module: the
// three strings, the about box and property page templates (styles, sizes,
// font, texts, positions), the toolbox bitmap, the icon, the type library and
// the empty manifest.
//
// usage: resource_check.exe PATH\Ordelin.ocx
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "res/resource.h"

using wine_check::Check;

namespace {

std::string Narrow(const std::wstring& w) {
    std::string out;
    for (wchar_t c : w) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out;
}

struct Resource {
    const std::uint8_t* data = nullptr;
    DWORD size = 0;
};

Resource Find(HMODULE module, const wchar_t* type, WORD id) {
    HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(id), type);
    if (!info) return {};
    HGLOBAL handle = LoadResource(module, info);
    if (!handle) return {};
    return {static_cast<const std::uint8_t*>(LockResource(handle)), SizeofResource(module, info)};
}

// A name-or-ordinal field of a dialog template: an ordinal, a string or none.
struct NameOrOrdinal {
    int ordinal = -1;
    std::wstring text;
};

// Reads an extended dialog template (the layout windres writes for DIALOGEX).
class TemplateReader {
public:
    TemplateReader(const std::uint8_t* data, DWORD size) : m_data(data), m_size(size) {}
    bool Ok() const { return m_ok; }
    std::uint16_t Word() {
        std::uint16_t v = 0;
        Copy(&v, sizeof v);
        return v;
    }
    std::uint32_t Dword() {
        std::uint32_t v = 0;
        Copy(&v, sizeof v);
        return v;
    }
    std::int16_t Short() { return static_cast<std::int16_t>(Word()); }
    std::uint8_t Byte() {
        std::uint8_t v = 0;
        Copy(&v, sizeof v);
        return v;
    }
    std::wstring String() {
        std::wstring s;
        for (std::uint16_t c; (c = Word()) != 0 && m_ok;) s.push_back(static_cast<wchar_t>(c));
        return s;
    }
    NameOrOrdinal Field() {
        NameOrOrdinal f;
        const std::uint16_t first = Word();
        if (first == 0xFFFF) {
            f.ordinal = Word();
        } else if (first != 0) {
            f.text.push_back(static_cast<wchar_t>(first));
            f.text += String();
        }
        return f;
    }
    void AlignDword() { m_at = (m_at + 3) & ~std::size_t{3}; }
    void Skip(std::size_t n) { m_at += n; }

private:
    void Copy(void* out, std::size_t n) {
        if (m_at + n > m_size) {
            m_ok = false;
            return;
        }
        std::memcpy(out, m_data + m_at, n);
        m_at += n;
    }
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
    bool m_ok = true;
};

struct DialogItem {
    DWORD style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    NameOrOrdinal windowClass, title;
};

struct Dialog {
    bool parsed = false;
    DWORD style = 0, exStyle = 0;
    short cx = 0, cy = 0;
    NameOrOrdinal menu, windowClass;
    std::wstring caption;
    WORD pointSize = 0;
    std::wstring typeface;
    std::vector<DialogItem> items;
};

Dialog ReadDialog(HMODULE module, WORD id) {
    Dialog d;
    const Resource res = Find(module, RT_DIALOG, id);
    if (!res.data) return d;
    TemplateReader r(res.data, res.size);
    if (r.Word() != 1 || r.Word() != 0xFFFF) return d;  // DLGTEMPLATEEX only
    r.Dword();                                          // help id
    d.exStyle = r.Dword();
    d.style = r.Dword();
    const WORD count = r.Word();
    r.Short();
    r.Short();  // x, y
    d.cx = r.Short();
    d.cy = r.Short();
    d.menu = r.Field();
    d.windowClass = r.Field();
    d.caption = r.String();
    if (d.style & DS_SETFONT) {
        d.pointSize = r.Word();
        r.Word();  // weight
        r.Byte();  // italic
        r.Byte();  // charset
        d.typeface = r.String();
    }
    for (WORD i = 0; i < count && r.Ok(); ++i) {
        r.AlignDword();
        DialogItem item;
        r.Dword();  // help id
        r.Dword();  // extended style
        item.style = r.Dword();
        item.x = r.Short();
        item.y = r.Short();
        item.cx = r.Short();
        item.cy = r.Short();
        item.id = r.Dword();
        item.windowClass = r.Field();
        item.title = r.Field();
        r.Skip(r.Word());  // creation data
        d.items.push_back(item);
    }
    d.parsed = r.Ok() && d.items.size() == count;
    return d;
}

constexpr int BUTTON_CLASS = 0x0080;
constexpr int STATIC_CLASS = 0x0082;

struct ItemCase {
    const char* name;
    int windowClass;
    DWORD typeMask, type;  // the control's kind in the low style bits
    int titleOrdinal;      // -1: a text title
    const wchar_t* title;
    DWORD id;
    short x, y, cx, cy;
};

void CheckItems(const Dialog& d, const char* dialog, const std::vector<ItemCase>& cases) {
    Check(d.items.size() == cases.size(), std::string(dialog) + ": number of controls",
          std::to_string(d.items.size()));
    for (std::size_t i = 0; i < cases.size() && i < d.items.size(); ++i) {
        const ItemCase& c = cases[i];
        const DialogItem& it = d.items[i];
        const bool titleOk = c.titleOrdinal >= 0 ? it.title.ordinal == c.titleOrdinal
                                                 : it.title.ordinal < 0 && it.title.text == c.title;
        // A predefined class is stored by ordinal or by its name.
        const bool classOk = it.windowClass.ordinal == c.windowClass ||
                             (it.windowClass.ordinal < 0 &&
                              _wcsicmp(it.windowClass.text.c_str(),
                                       c.windowClass == BUTTON_CLASS ? L"Button" : L"Static") == 0);
        const bool ok = classOk && (it.style & c.typeMask) == c.type && (it.style & WS_VISIBLE) &&
                        titleOk && (c.id == DWORD(-1) || it.id == c.id) && it.x == c.x &&
                        it.y == c.y && it.cx == c.cx && it.cy == c.cy;
        Check(ok, std::string(dialog) + ": " + c.name,
              "class " +
                  (it.windowClass.ordinal >= 0 ? std::to_string(it.windowClass.ordinal)
                                               : Narrow(it.windowClass.text)) +
                  " style " + wine_check::Hex(static_cast<long>(it.style)) + " title " +
                  (it.title.ordinal >= 0 ? "#" + std::to_string(it.title.ordinal)
                                         : Narrow(it.title.text)) +
                  " id " + std::to_string(it.id) + " at " + std::to_string(it.x) + "," +
                  std::to_string(it.y) + " " + std::to_string(it.cx) + "x" + std::to_string(it.cy));
    }
}

void CheckFont(const Dialog& d, const char* dialog) {
    Check((d.style & DS_SETFONT) && d.pointSize == 9 && d.typeface == L"MS Shell Dlg",
          std::string(dialog) + ": font MS Shell Dlg 9",
          std::to_string(d.pointSize) + " " + Narrow(d.typeface));
}

void CheckStrings(HMODULE module) {
    const struct {
        UINT id;
        const wchar_t* text;
    } strings[] = {
        {IDS_CONTROL_TYPE_NAME, L"Ordelin Control"},
        {IDS_PAGE_TYPE_NAME, L"Ordelin Property Page"},
        {IDS_PAGE_CAPTION, L"\u5e38\u89c4"},
    };
    for (const auto& s : strings) {
        wchar_t buffer[256] = {};
        const int n = LoadStringW(module, s.id, buffer, 256);
        Check(n > 0 && std::wstring(buffer, static_cast<std::size_t>(n)) == s.text,
              "string " + std::to_string(s.id), Narrow(buffer));
    }
}

void CheckAboutBox(HMODULE module) {
    const Dialog d = ReadDialog(module, IDD_ABOUT);
    if (!Check(d.parsed, "about box: dialog 1 is an extended template")) return;
    const DWORD wanted = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    Check((d.style & wanted) == wanted && !(d.style & WS_CHILD),
          "about box: modal popup with caption and system menu",
          wine_check::Hex(static_cast<long>(d.style)));
    Check(d.cx == 260 && d.cy == 55, "about box: 260 x 55",
          std::to_string(d.cx) + " x " + std::to_string(d.cy));
    CheckFont(d, "about box");
    Check(d.caption == L"\u5173\u4e8e Ordelin Control", "about box: caption", Narrow(d.caption));
    CheckItems(d, "about box",
               {
                   {"icon 1", STATIC_CLASS, SS_TYPEMASK, SS_ICON, IDI_CONTROL, nullptr, DWORD(-1),
                    10, 10, 20, 20},
                   {"version text", STATIC_CLASS, SS_TYPEMASK, SS_LEFT, -1,
                    L"Ordelin Control, Version 1.0", DWORD(-1), 40, 10, 170, 8},
                   {"default OK button", BUTTON_CLASS, BS_TYPEMASK, BS_DEFPUSHBUTTON, -1,
                    L"\u786e\u5b9a", IDOK, 221, 7, 32, 16},
               });
}

void CheckPropertyPage(HMODULE module) {
    const Dialog d = ReadDialog(module, IDD_PAGE);
    if (!Check(d.parsed, "property page: dialog 200 is an extended template")) return;
    Check((d.style & WS_CHILD) &&
              !(d.style & (WS_POPUP | WS_BORDER | WS_DLGFRAME | WS_THICKFRAME | DS_MODALFRAME)),
          "property page: borderless child", wine_check::Hex(static_cast<long>(d.style)));
    Check(d.cx == 250 && d.cy == 62, "property page: 250 x 62",
          std::to_string(d.cx) + " x " + std::to_string(d.cy));
    CheckFont(d, "property page");
    CheckItems(d, "property page",
               {
                   {"its one text", STATIC_CLASS, SS_TYPEMASK, SS_LEFT, -1,
                    L"TODO: \u5c06\u7528\u4e8e\u64cd\u4f5c Ordelin Control "
                    L"\u7684\u5c5e\u6027\u7684\u63a7\u4ef6\u653e\u7f6e\u5728\u6b64\u5bf9\u8bdd"
                    L"\u6846\u4e0a\u3002",
                    DWORD(-1), 7, 25, 229, 16},
               });
}

void CheckImages(HMODULE module) {
    const Resource bmp = Find(module, RT_BITMAP, IDB_TOOLBOX);
    BITMAPINFOHEADER bh{};
    if (bmp.data && bmp.size >= sizeof bh) std::memcpy(&bh, bmp.data, sizeof bh);
    Check(bh.biWidth == 16 && bh.biHeight == 15 && bh.biBitCount == 4,
          "bitmap 1: 16 x 15, 16 colours",
          std::to_string(bh.biWidth) + " x " + std::to_string(bh.biHeight) + " x " +
              std::to_string(bh.biBitCount));

    // The icon group: a 6-byte header, then 14-byte entries.
    const Resource group = Find(module, RT_GROUP_ICON, IDI_CONTROL);
    bool big = false, small = false;
    std::string seen;
    if (group.data && group.size >= 6) {
        WORD count = 0;
        std::memcpy(&count, group.data + 4, sizeof count);
        for (WORD i = 0; i < count && 6u + 14u * (i + 1u) <= group.size; ++i) {
            const std::uint8_t* e = group.data + 6 + 14 * i;
            WORD bits = 0;
            std::memcpy(&bits, e + 6, sizeof bits);
            const bool colours16 = e[2] == 16 || bits == 4;
            big = big || (e[0] == 32 && e[1] == 32 && colours16);
            small = small || (e[0] == 16 && e[1] == 16 && colours16);
            seen += std::to_string(e[0]) + "x" + std::to_string(e[1]) + "/" + std::to_string(bits) +
                    " ";
        }
    }
    Check(big && small, "icon 1: 32 x 32 and 16 x 16, 16 colours", seen);
}

void CheckTypeLibAndManifest(HMODULE module) {
    Check(Find(module, L"TYPELIB", 1).data != nullptr, "TYPELIB 1");
    const Resource m = Find(module, RT_MANIFEST, 2);
    const std::string text =
        m.data ? std::string(reinterpret_cast<const char*>(m.data), m.size) : "";
    Check(text.find("<assembly") != std::string::npos &&
              text.find("manifestVersion=\"1.0\"") != std::string::npos &&
              text.find("dependency") == std::string::npos,
          "manifest 2: empty assembly manifest 1.0");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: resource_check PATH\\Ordelin.ocx\n");
        return 2;
    }
    HMODULE module = LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!Check(module != nullptr, "module loads as data")) return wine_check::Summary();
    CheckStrings(module);
    CheckAboutBox(module);
    CheckPropertyPage(module);
    CheckImages(module);
    CheckTypeLibAndManifest(module);
    FreeLibrary(module);
    return wine_check::Summary();
}
