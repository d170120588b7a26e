# Sourced by the stand-in flutter tool and its backend: reading package.yaml
# and writing files only when they change.
# shellcheck shell=bash

# Flattens the YAML of a manifest into one line per key: "K a.b.c" for a key,
# "V a.b.c=value" for a key with a value, "L a.b=item" for a list item. Enough
# for manifests (block mappings, block lists, scalars, comments).
flatten_yaml() {
  awk '
    function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
    function unquote(s) {
      if (length(s) >= 2 && (s ~ /^".*"$/ || s ~ /^\047.*\047$/)) s = substr(s, 2, length(s) - 2)
      return s
    }
    function joined(   i, p) { p = ""; for (i = 1; i <= depth; i++) p = p (i > 1 ? "." : "") key[i]; return p }
    {
      line = $0
      sub(/\r$/, "", line)
      if (line ~ /^[ \t]*(#.*)?$/) next
      sub(/[ \t]+#.*$/, "", line)
      match(line, /^ */)
      indent = RLENGTH
      text = substr(line, indent + 1)
      if (text ~ /^-( |$)/) {
        while (depth > 0 && ind[depth] >= indent) depth--
        print "L " joined() "=" unquote(trim(substr(text, 2)))
        next
      }
      while (depth > 0 && ind[depth] >= indent) depth--
      if (!match(text, /:( |$)/)) next
      depth++
      key[depth] = unquote(trim(substr(text, 1, RSTART - 1)))
      ind[depth] = indent
      value = trim(substr(text, RSTART + 1))
      print "K " joined()
      if (value != "") print "V " joined() "=" unquote(value)
    }' "$1"
}

# value_of FLAT KEY: the value of KEY in a flattened manifest, empty if none.
value_of() { sed -n "s/^V $(sed 's/[.[\*^$/]/\\&/g' <<<"$2")=//p" <<<"$1" | head -n 1; }

# Writes FILE from standard input only when its content differs, so that an
# unchanged file keeps its time and the build does not redo what depends on it.
write_if_changed() {
  local file=$1 temporary
  temporary=$(mktemp "$file.XXXXXX")
  cat >"$temporary"
  if cmp -s "$temporary" "$file"; then
    rm -f "$temporary"
  else
    chmod 644 "$temporary"
    mv -f "$temporary" "$file"
  fi
}
