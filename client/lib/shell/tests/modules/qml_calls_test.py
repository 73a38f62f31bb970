#!/usr/bin/python3
"""Every call the app's QML makes into an object of a known type names a member the type has:
a C++ type's methods and signals as the build's modules' qmltypes describe them (with its bases),
or, for a type registered from outside its class (a singleton made by a wrapper), as its header
declares them; or a QML component's functions and signals. A call to a member that does not exist fails only
when pressed ("TypeError: Property 'x' of object … is not a function").
What it adds to qmllint, which the build runs too: qmllint checks calls into the types whose
qmltypes it reads, and takes a type registered from outside its class (QML_FOREIGN, a singleton
made by a wrapper) by the wrapper's members; here such a type's members come from its class's
header, so a call to a member the class lacks fails.

  qml_calls_test.py <feature folder>=<module.qmltypes> ...   (the build's one list of features)
"""
import os
import re
import sys

SOURCE = os.environ["VELMORA_SOURCE_DIR"]
MODULES = [arg.split("=", 1) for arg in sys.argv[1:]]
QML_DIRS = [folder for folder, _ in MODULES]
# Members every QObject has, in QML and JavaScript.
OBJECT_MEMBERS = {"deleteLater", "destroy", "toString", "hasOwnProperty", "objectNameChanged"}
# The callable members of the Qt Quick types the app's components are made of; a component on
# another root type is not checked.
ITEM = {"forceActiveFocus", "mapToItem", "mapFromItem", "mapToGlobal", "mapFromGlobal", "childAt", "contains",
        "grabToImage", "nextItemInFocusChain"}
POPUP = {"open", "close", "accept", "reject", "done", "standardButton"}
QT_ROOTS = {**{t: ITEM for t in ("Item", "Rectangle", "Loader", "Page", "Frame", "Pane", "ApplicationWindow",
                                  "Label", "Text", "ToolButton", "Button", "ItemDelegate", "Row", "Column",
                                  "RowLayout", "ColumnLayout")},
            **{t: ITEM | POPUP for t in ("Dialog", "Popup", "Menu", "Drawer")}}


def read_qmltypes(path):
    """{QML name or C++ name: {"prototype": name, "members": set}} from a qmltypes file."""
    types, stack = {}, []
    for raw in open(path, encoding="utf-8"):
        line = raw.strip()
        opened = line.endswith("{")
        kind = line[:-1].strip() if opened else None
        if opened:
            stack.append({"kind": kind, "fields": {}})
            one_line = None
        else:
            one_line = re.match(r'^(\w+) \{ name: "([^"]+)"', line)
        m = re.match(r'^(\w+): (.*)$', line)
        if m and stack:
            stack[-1]["fields"][m.group(1)] = m.group(2).strip('"')
        if one_line and stack:
            stack[-1].setdefault("children", []).append((one_line.group(1), one_line.group(2)))
        if line == "}" and stack:
            done = stack.pop()
            if stack:
                stack[-1].setdefault("children", []).append((done["kind"], done["fields"].get("name", "")))
            if done["kind"] == "Component":
                f = done["fields"]
                entry = {"prototype": f.get("prototype"),
                         "members": {n for k, n in done.get("children", []) if k in ("Method", "Signal", "Property")}}
                types[f["name"]] = entry
                for e in re.findall(r'"[^"/]+/(\w+) [\d.]+"', f.get("exports", "")):
                    types[e] = entry
    return types


def members_of(types, name):
    out, seen = set(), set()
    while name and name in types and name not in seen:
        seen.add(name)
        out |= types[name]["members"]
        name = types[name]["prototype"]
    return out


def header_members(name):
    """What QML can call of the C++ class `name` as its header in the app's folders declares it:
    Q_INVOKABLE functions, slots, signals and properties; None when no header declares it."""
    folders = [r for d in QML_DIRS for r in (d, os.path.join(d, "include")) if os.path.isdir(r)]
    headers = sorted(os.path.join(r, f) for r in folders for f in os.listdir(r) if f.endswith(".h"))
    for header in headers:
        text = open(header, encoding="utf-8").read()
        start = re.search(r'\bclass\s+' + re.escape(name) + r'\b[^;{]*\{', text)
        if not start:
            continue
        depth, i = 1, start.end()
        while depth and i < len(text):
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        body = text[start.end():i]
        out = set(re.findall(r'Q_INVOKABLE\s[^;{(]*?\b(\w+)\s*\(', body))
        out |= set(re.findall(r'Q_PROPERTY\(\s*[\w:<>*]+\s+(\w+)', body))
        for section in re.findall(r'(?:signals|slots)\s*:(.*?)(?=\n\s*(?:public|protected|private|signals)\b|\Z)', body, re.S):
            out |= set(re.findall(r'\b(\w+)\s*\(', section))
        return out
    return None


def qml_component_members(path):
    """A component's functions, signals and properties with those of its Qt Quick root type; None
    when the root type is another."""
    text = open(path, encoding="utf-8").read()
    root = re.search(r'^(\w+)\s*\{', text, re.M)
    if not root or root.group(1) not in QT_ROOTS:
        return None
    return QT_ROOTS[root.group(1)] | set(re.findall(r'\bfunction\s+(\w+)\s*\(', text)) | set(re.findall(r'\bsignal\s+(\w+)', text)) | \
        set(re.findall(r'\bproperty\s+[\w<>]+\s+(\w+)', text))


def main():
    types = {}
    for _, path in MODULES:
        types.update(read_qmltypes(path))
    files = [os.path.join(d, f) for d in QML_DIRS if os.path.isdir(d) for f in sorted(os.listdir(d)) if f.endswith(".qml")]
    components = {os.path.splitext(os.path.basename(f))[0]: qml_component_members(f) for f in files}
    problems, checked = [], 0
    for path in files:
        text = open(path, encoding="utf-8").read()
        # Objects declared with an id: `HomeModel { id: home` (the id on the same or next line).
        declared = {i: t for t, i in re.findall(r'\b([A-Z]\w*)\s*\{\s*(?:objectName:[^\n;]*[;\n]\s*)?id:\s*(\w+)', text)}
        # Singletons of the module by their name.
        for name in types:
            if re.match(r'^[A-Z]\w*$', name):
                declared.setdefault(name, name)
        for ident, type_name in declared.items():
            if type_name in components:
                known = components[type_name]
                if known is None:
                    continue
            else:
                known = members_of(types, type_name) or header_members(type_name)
                if not known:
                    continue  # a Qt type: not ours to check
            for n, member in enumerate(re.findall(r'(?<![\w.])' + re.escape(ident) + r'\.(\w+)\s*\(', text)):
                checked += 1
                if member not in known and member not in OBJECT_MEMBERS:
                    problems.append("%s: %s.%s() — %s has no such member" % (os.path.relpath(path, SOURCE), ident,
                                                                              member, type_name))
    for p in problems:
        print("FAIL " + p)
    print("%d calls checked, %d to no member" % (checked, len(problems)))
    return 1 if problems or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
