#pragma once

// The POSIX shell scripts the host runs in the guest for metadata, listing
// and existence checks. Each takes the guest path as $1 and prints
// tab-separated fields; exit statuses 10 (path not found), 11 (not a
// directory) and 12 (stat failed) are their protocol with ensure_success.

#include <string>
#include <string_view>
#include <vector>

namespace quorrel::vm {

// One line "kind\tsize\tmode_hex\tmtime_secs", without following a final
// symbolic link.
inline constexpr std::string_view kStatScript = R"(
path=$1
if [ ! -e "$path" ] && [ ! -L "$path" ]; then
    echo "path not found" >&2
    exit 10
fi

if [ -L "$path" ]; then
    kind=symlink
elif [ -d "$path" ]; then
    kind=dir
elif [ -f "$path" ]; then
    kind=file
else
    kind=other
fi

size=$(stat -c %s "$path") || exit 12
mode=$(stat -c %f "$path") || exit 12
modified=$(stat -c %Y "$path") || exit 12
printf '%s\t%s\t%s\t%s\n' "$kind" "$size" "$mode" "$modified"
)";

// One line "kind\tsize\tis_symlink\tname" per entry, hidden entries
// included, in the shell's expansion order of the three patterns.
inline constexpr std::string_view kListScript = R"(
dir=$1
if [ ! -e "$dir" ] && [ ! -L "$dir" ]; then
    echo "path not found" >&2
    exit 10
fi
if [ ! -d "$dir" ]; then
    echo "path is not a directory" >&2
    exit 11
fi

for entry in "$dir"/* "$dir"/.[!.]* "$dir"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry##*/}
    if [ -L "$entry" ]; then
        kind=symlink
        is_symlink=1
    elif [ -d "$entry" ]; then
        kind=dir
        is_symlink=0
    elif [ -f "$entry" ]; then
        kind=file
        is_symlink=0
    else
        kind=other
        is_symlink=0
    fi
    size=$(stat -c %s "$entry") || exit 12
    printf '%s\t%s\t%s\t%s\n' "$kind" "$size" "$is_symlink" "$name"
done
)";

// "yes" or "no"; a dangling symbolic link counts as present.
inline constexpr std::string_view kExistsScript = R"(
if [ -e "$1" ] || [ -L "$1" ]; then
    echo yes
else
    echo no
fi
)";

// The scripts travel byte for byte; an accidental edit shows up here.
static_assert(kStatScript.size() == 425);
static_assert(kListScript.size() == 684);
static_assert(kExistsScript.size() == 70);

// "/bin/sh", "-c", the script, "quorrel-file-op" ($0), the path ($1).
std::vector<std::string> shell_script_command(std::string_view script, std::string_view path);

}  // namespace quorrel::vm
