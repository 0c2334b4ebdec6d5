// The open-file dialog: GetOpenFileNameW of comdlg32.dll, found by name at each call.
#include "launcher/library_win.h"
#include "launcher/picker.h"

#include <commdlg.h>

#include <cstddef>
#include <vector>

namespace launcher {

// fileDialog is passed where the system expects OPENFILENAMEW: the same record, field by field.
static_assert(sizeof(fileDialog) == 152 && sizeof(OPENFILENAMEW) == 152);
#define QUARN_SAME_FIELD(ours, theirs)                                                             \
    static_assert(offsetof(fileDialog, ours) == offsetof(OPENFILENAMEW, theirs) &&                 \
                  sizeof(fileDialog::ours) == sizeof(OPENFILENAMEW::theirs))
QUARN_SAME_FIELD(Size, lStructSize);
QUARN_SAME_FIELD(Owner, hwndOwner);
QUARN_SAME_FIELD(Instance, hInstance);
QUARN_SAME_FIELD(Filter, lpstrFilter);
QUARN_SAME_FIELD(Custom, lpstrCustomFilter);
QUARN_SAME_FIELD(MaxCustom, nMaxCustFilter);
QUARN_SAME_FIELD(FilterIndex, nFilterIndex);
QUARN_SAME_FIELD(File, lpstrFile);
QUARN_SAME_FIELD(MaxFile, nMaxFile);
QUARN_SAME_FIELD(FileTitle, lpstrFileTitle);
QUARN_SAME_FIELD(MaxTitle, nMaxFileTitle);
QUARN_SAME_FIELD(Dir, lpstrInitialDir);
QUARN_SAME_FIELD(Title, lpstrTitle);
QUARN_SAME_FIELD(Flags, Flags);
QUARN_SAME_FIELD(Offset, nFileOffset);
QUARN_SAME_FIELD(Ext, nFileExtension);
QUARN_SAME_FIELD(Default, lpstrDefExt);
QUARN_SAME_FIELD(Data, lCustData);
QUARN_SAME_FIELD(Hook, lpfnHook);
QUARN_SAME_FIELD(Template, lpTemplateName);
QUARN_SAME_FIELD(Reserved, pvReserved);
QUARN_SAME_FIELD(Reserved2, dwReserved);
QUARN_SAME_FIELD(FlagsEx, FlagsEx);
#undef QUARN_SAME_FIELD
static_assert(dialogFlags == (OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST |
                              OFN_NOCHANGEDIR | OFN_HIDEREADONLY));

std::string pickPackage() {
    // Loaded anew for each dialog, from System32, and left loaded: the dialog's own COM parts
    // live in this library and may outlast the call by a little.
    using getOpenFileName = BOOL(WINAPI*)(fileDialog*);
    const auto open = win::pinned<getOpenFileName>(L"comdlg32.dll", "GetOpenFileNameW");
    if (!open) return {};

    std::vector<char16_t> file(fileUnits, u'\0');
    const std::u16string filter = filterList();
    const auto title = wide(pickerTitle);
    fileDialog d = makeDialog(file.data(), filter.c_str(), title.c_str());
    BOOL picked;
    {
        // OFN_NOCHANGEDIR does not hold for GetOpenFileNameW: the folder is put back here,
        // whatever the dialog returns.
        const win::keepCurrentFolder here;
        picked = open(&d);
    }
    if (!picked) return {};
    return pickedPath({file.data(), file.size()});
}

} // namespace launcher
