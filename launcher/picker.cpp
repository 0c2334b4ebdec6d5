// The portable parts of the open-file dialog: the filter list, the dialog's parameter record and
// the path read back from its buffer. The dialog itself is picker_win.cpp (or the POSIX
// stand-in, picker_posix.cpp).
#include "launcher/picker.h"

#include "os/system.h"

namespace launcher {

std::u16string filterList() {
    std::u16string list;
    for (auto entry : {filterName, filterPattern, std::string_view{}}) {
        list += os::toUtf16(entry);
        list += u'\0';
    }
    return list;
}

fileDialog makeDialog(char16_t* file, const char16_t* filter, const char16_t* title) {
    fileDialog d;
    d.Size = sizeof(fileDialog);
    d.Filter = filter;
    d.FilterIndex = 1;
    d.File = file;
    d.MaxFile = static_cast<std::uint32_t>(fileUnits);
    d.Title = title;
    d.Flags = dialogFlags;
    return d;
}

std::string pickedPath(std::u16string_view buffer) {
    return os::fromUtf16(buffer.substr(0, buffer.find(u'\0')));
}

} // namespace launcher
