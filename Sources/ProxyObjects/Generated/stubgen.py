#!/usr/bin/env python3
"""Generates the command stub classes from their command tables.

Usage: stubgen.py OUTDIR TABLE.stub...
       stubgen.py --check TABLE.stub...   (reads every table, one line per table that fails)
       stubgen.py --codes OUT.h HANDKEPT TABLE.stub...   (the tests' method codes header)

For every table X.stub it writes OUTDIR/X.h and OUTDIR/X.cpp (one stub class), and once
for all tables OUTDIR/LSRV_StubCodeLists.h and .cpp (the code lists that rows are tagged
with, such as the codes allowed on a closed database). The table format is described in
tables/README.md. A file is rewritten only when its text changes.

Every word the tables may use is one row of WIRE_READ, WIRE_WRITE or CHILD below; a word
that is not there is an error of the table, reported with its file and line.
"""
import os
import re
import sys

# Request words: C++ declaration and read statement(s) for a parameter called {n}.
WIRE_READ = {
    "bool": ("bool {n} = request->get_BoolParam();",),
    "UChar": ("drel::UChar {n} = request->get_UCharParam();",),
    "i16": ("drel::lint16 {n} = request->get_ShortParam();",),
    "u16": ("drel::luint16 {n} = request->get_UShortParam();",),
    "i32": ("drel::lint32 {n} = request->get_LongParam();",),
    "u32": ("drel::luint32 {n} = request->get_ULongParam();",),
    "i64": ("drel::lint64 {n} = request->get_LLongParam();",),
    "u64": ("drel::luint64 {n} = request->get_ULLongParam();",),
    "String": ("drel::String {n};", "request->get_StringParam({n});"),
    # The buffer is the handler's; it is freed when the handler ends, also by an exception.
    "CharStr": ("std::unique_ptr<char[]> {n}_buffer(request->get_NewCharStr());",
                "const char* {n} = {n}_buffer.get();"),
    "PropertyContainer": ("drel::smart_ptr<drel::PropertyContainer> {n};",
                          "drel::GetPropertyContainer(request, mConnection->get_ProxyResolver(), {n});"),
    "Set": ("drel::smart_ptr<drel::Set> {n};", "drel::GetSet(request, {n});"),
    "BitSet": ("drel::smart_ptr<drel::BitSet> {n};", "drel::GetBitSet(request, {n});"),
    "SortOrder": ("drel::smart_ptr<drel::SortOrder> {n};",
                  "drel::GetSortOrder(request, mConnection->get_ProxyResolver(), {n});"),
    "EncryptionKey": ("drel::smart_ptr<drel::EncryptionKey> {n};", "drel::GetEncryptionKey(request, {n});"),
    # The value codecs: a value (absent: null), an array of values or of ranges (count 0:
    # null), a range (always one). The values are made of the types the client sends.
    "Value": ("drel::smart_ptr<drel::I_Value> {n};", "drel::GetValue(request, {n}, nullptr);"),
    "Values": ("drel::smart_ptr<drel::ArrayOfValues> {n};", "drel::GetArrayOfValues(request, {n}, nullptr);"),
    "Range": ("drel::smart_ptr<drel::Range> {n};", "drel::GetRange(request, {n}, nullptr);"),
    "Ranges": ("drel::smart_ptr<drel::ArrayOfRanges> {n};", "drel::GetArrayOfRanges(request, {n}, nullptr);"),
    # A record pair: two u32 record ids, the first first, in one array of two that the
    # handler owns (gone when it ends, also by an exception); the call passes it with its
    # count ("records, 2").
    "RecordPair": ("drel::luint32 {n}[2];", "{n}[0] = request->get_ULongParam();",
                   "{n}[1] = request->get_ULongParam();"),
    # Rows of bound values; a row count of 0 gives no array.
    "ValueRows": ("drel::smart_ptr<drel::ArrayOfValueArrays> {n};", "drel::GetArrayOfValueArrays(request, {n}, nullptr);"),
    # An SQL statement: a String that the notice line shows, cut and without its literals.
    "Statement": ("drel::String {n};", "request->get_StringParam({n});"),
    # Not read from the request: a new temporary file, deleted when the handler ends.
    "TempFile": ("drel::smart_ptr<drel::I_Disk_Location> {n} = drel::I_Disk_Location::GetTempFile(drel::String(\"LServer\"));",
                 "ScopeGuard {n}_guard = MakeScopeGuard(&ThrowOutFileAt, drel::smart_ptr<drel::I_Location>({n}));"),
}

# Interface ids that a ProxyPtr(id) parameter may ask for, and the C++ interface.
INTERFACE_IDS = {
    303: "drel::lsql::I_Cursor",
    401: "drel::I_Database",
    502: "drel::I_Encryptable",
    601: "drel::I_Field",
    901: "drel::I_IndexStyle",
    1001: "drel::I_Link",
    1002: "drel::I_Link2",
    1004: "drel::I_Localizable",
    2001: "drel::I_Table",
}

# Reply words of plain results: the C++ type the kernel must return and the writer.
WIRE_WRITE = {
    "bool": ("bool", "reply->put_BoolParam(result);"),
    "UChar": ("drel::UChar", "reply->put_UCharParam(result);"),
    "i16": ("drel::lint16", "reply->put_ShortParam(result);"),
    "u16": ("drel::luint16", "reply->put_UShortParam(result);"),
    "i32": ("drel::lint32", "reply->put_LongParam(result);"),
    "u32": ("drel::luint32", "reply->put_ULongParam(result);"),
    "i64": ("drel::lint64", "reply->put_LLongParam(result);"),
    "u64": ("drel::luint64", "reply->put_ULLongParam(result);"),
    "String": ("drel::String", "reply->put_StringParam(result);"),
    # A zero-terminated single-byte text of the kernel's, sent up to its zero.
    "CharStr": ("const char*", "reply->put_CharStrParam(result, -1);"),
    "Set": ("drel::smart_ptr<drel::Set>", "drel::PutSet(reply, result.get());"),
    "PropertyContainer": ("drel::smart_ptr<drel::I_PropertyContainer>",
                          "drel::PutPropertyContainer(reply, result.get(), mConnection->get_ProxyResolver());"),
    "Value": ("drel::smart_ptr<drel::I_Value>", "drel::PutValue(reply, result.get());"),
}

# Reply words of counted objects: the kernel's result may be of any type convertible to the
# word's (an ArraySet answers a Set); the others must match exactly.
CONVERTIBLE = {"Set", "PropertyContainer", "Value"}

# Reply words that may stand as a literal, "word=number": written as given, whatever the
# kernel answers (ValueExists writes a u32 0 before its bool).
LITERAL = {"bool", "i16", "u16", "i32", "u32", "i64", "u64"}

# Reply words of kernel objects: the writer of the stub base (proxy id and extra values;
# the field writer also gets this stub's kernel object, the field's table). "new:" before
# the word skips the registry lookup (the object is new).
CHILD = {
    "Table": "PutTableProxy",
    "Field": "PutFieldProxy",
    "Link": "PutLinkProxy",
    "IndexStyle": "PutIndexStyleProxy",
    "Database": "PutDatabaseProxy",
    "Localizable": "PutLocalizableProxy",
}

# Rights a row may need ("needs:<word>"): the privilege mask the owner database is asked for,
# and the word of the refusal's text. A row names one right, several that it needs all
# ("UPDATE+DELETE", asked in this order, the refusal naming the first one refused), or
# several of which any one will do ("INSERT/UPDATE", one question, the refusal naming the
# last). The words and bits are the kernel's, read from its public header.
PRIVILEGES_HEADER = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                                  "Platform", "lkernel", "include", "lkernel", "Privileges.h"))


def read_rights(path):
    """{word: mask} of kPrivilegeRights in the privilege header, in its order."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    bits = {name: int(value, 0) for name, value in re.findall(r"\b(kPriv\w+) = (0x[0-9A-Fa-f]+|[0-9]+)\b", text)}
    table = re.search(r"kPrivilegeRights\[\] = \{(.*?)\};", text, re.S)
    rows = re.findall(r"\{(kPriv\w+), \"([A-Z]+)\"\}", table.group(1)) if table else []
    if not rows or any(name not in bits for name, _ in rows):
        raise SystemExit("stubgen: no record rights in %s" % path)
    return {word: bits[name] for name, word in rows}


RIGHTS = read_rights(PRIVILEGES_HEADER)


def parse_needs(where, text):
    """The questions of a needs tag: [(mask, word)], each asked in turn."""
    if "+" in text and "/" in text:
        fail(where, "a row needs all of its rights (+) or any of them (/), not both: '%s'" % text)
    words = re.split(r"[+/]", text)
    if not all(w in RIGHTS for w in words) or len(set(words)) != len(words):
        fail(where, "a row needs rights of %s: 'needs:%s'" % (" ".join(sorted(RIGHTS)), text))
    words.sort(key=lambda w: RIGHTS[w])
    if "/" in text:
        return [(sum(RIGHTS[w] for w in words), words[-1])]
    return [(RIGHTS[w], w) for w in words]


class TableError(Exception):
    pass


class Row:
    def __init__(self, where, code, method, params, call, reply, lists):
        self.where, self.code, self.method = where, code, method
        self.params, self.call, self.reply = params, call, reply
        self.needs = []       # the rights the command needs: (mask, word) questions in turn
        self.changes = False  # whether the command changes records
        self.unlocks = False  # whether the command may let the locks go while it runs
        self.taken = None     # the hand-written part that takes the code first, or None
        self.lists = []
        for tag in lists:
            if tag.startswith("taken:"):
                if not tag[6:] or self.taken:
                    fail(where, "a row is taken by one part: '%s'" % tag)
                self.taken = tag[6:]
            elif tag.startswith("needs:"):
                if self.needs:
                    fail(where, "a row has one needs tag: '%s'" % tag)
                self.needs = parse_needs(where, tag[6:])
            elif tag == "changes":
                self.changes = True
            elif tag == "unlocks":
                self.unlocks = True
            else:
                self.lists.append(tag)
        self.handler = None  # the C++ member name, set when the row has a handler

    @property
    def has_handler(self):
        """Whether the row names its parameters and kernel call (the fuzzer sends them)."""
        return self.call != "-"

    @property
    def emits_handler(self):
        """Whether a handler is generated: not for a code a hand-written part takes first."""
        return self.has_handler and not self.taken


class Stub:
    def __init__(self, path):
        self.path = path
        self.base = os.path.splitext(os.path.basename(path))[0]
        self.directives = {}
        self.extra_lists = []  # (list, code, comment)
        self.rows = []


def fail(where, message):
    raise TableError("%s: %s" % (where, message))


def parse(path):
    stub = Stub(path)
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            where = "%s:%d" % (path, number)
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            if text.startswith("0x"):
                cells = [c.strip() for c in text.split("|")]
                if len(cells) not in (5, 6):
                    fail(where, "a row has 5 or 6 cells (code | method | request | call | reply | lists)")
                code = cells[0]
                if not re.fullmatch(r"0x[0-9A-F]{8}", code):
                    fail(where, "a method code is 0x and 8 upper-case hexadecimal digits")
                lists = cells[5].split() if len(cells) == 6 else []
                if cells[2].startswith("taken by"):
                    fail(where, "a row taken by a hand-written part says so with the tag taken:<part>")
                row = Row(where, int(code, 16), cells[1], cells[2], cells[3], cells[4], lists)
                if row.has_handler:
                    row.params = parse_params(where, row.params)
                    row.reply = parse_reply(where, row.reply)
                stub.rows.append(row)
                continue
            key, _, value = text.partition(" ")
            value = value.strip()
            if key == "list":
                name, code, *comment = value.split()
                stub.extra_lists.append((name, int(code, 16), " ".join(comment)))
            elif key in ("class", "interface", "include", "word", "logname", "database"):
                stub.directives[key] = value
            else:
                fail(where, "unknown directive '%s'" % key)
    for key in ("class", "interface", "include", "word", "logname"):
        if key not in stub.directives:
            fail(path, "missing directive '%s'" % key)
    if any(r.changes for r in stub.rows) and "database" not in stub.directives:
        fail(path, "a table with rows that change records names their database (directive 'database')")
    for key in ("logname", "database"):
        via = VIA.fullmatch(stub.directives.get(key, ""))
        if via and int(via.group(1)) not in INTERFACE_IDS:
            fail(path, "no interface is known for id %s in %s" % (via.group(1), key))
    codes = [r.code for r in stub.rows]
    if len(set(codes)) != len(codes):
        fail(path, "a method code appears twice")
    if codes != sorted(codes):
        fail(path, "rows are sorted by method code")
    name_handlers(stub)
    return stub


def parse_params(where, text):
    if text == "-":
        return []
    params = []
    for item in text.split(","):
        parts = item.split()
        if len(parts) != 2:
            fail(where, "a parameter is 'word name': '%s'" % item.strip())
        word, name = parts
        m = re.fullmatch(r"ProxyPtr\((\d+)\)", word)
        if m:
            iid = int(m.group(1))
            if iid not in INTERFACE_IDS:
                fail(where, "no interface is known for id %d" % iid)
            params.append(("ProxyPtr", name, iid))
        elif word in WIRE_READ:
            params.append((word, name, None))
        else:
            fail(where, "no reader for the request word '%s'" % word)
    return params


def parse_reply(where, text):
    if text == "-":
        return []
    items = []
    for item in text.split(","):
        parts = item.split()
        word = parts[0]
        new = word.startswith("new:")
        if new:
            word = word[4:]
        if "=" in word and not new:
            word, _, literal = word.partition("=")
            if word not in LITERAL or not re.fullmatch(r"-?[0-9]+", literal):
                fail(where, "a literal reply item is word=number with an integer word: '%s'" % item.strip())
            items.append(("literal", (word, literal), False))
        elif word == "FileData":
            if len(parts) != 2:
                fail(where, "FileData names the TempFile parameter it sends")
            items.append(("FileData", parts[1], False))
        elif len(parts) == 2 and word in WIRE_WRITE and not new:
            # A named scalar is an out-parameter: declared before the call, which names it.
            items.append(("out", parts[1], word))
        elif word in CHILD:
            items.append((word, None, new))
        elif word in WIRE_WRITE and not new:
            items.append((word, None, False))
        else:
            fail(where, "no writer for the reply word '%s'" % item.strip())
    results = [i for i in items if i[0] not in ("FileData", "literal", "out")]
    if len(results) > 1:
        fail(where, "a kernel call has at most one result")
    return items


def name_handlers(stub):
    counts = {}
    for r in stub.rows:
        if r.emits_handler:
            counts[r.method] = counts.get(r.method, 0) + 1
    for r in stub.rows:
        if r.emits_handler:
            # Overloads of one method name get the code after the name.
            r.handler = r.method if counts[r.method] == 1 else "%s_%08X" % (r.method, r.code)


# A directive's call on another interface of the served object: "via(<interface id>) <call>".
VIA = re.compile(r"via\((\d+)\)\s+(.+)")


def call_target(text):
    """(lines, name, call) of a directive's call: the lines that make the object it is made
    on, that object's name, and the call. The served object (mKernel), or for "via(id) call"
    its interface id, asked for as "named" (null when the object has none)."""
    via = VIA.fullmatch(text)
    if not via:
        return [], "mKernel", text
    iface = INTERFACE_IDS[int(via.group(1))]
    return ["  drel::smart_ptr<%s> named = drel::QueryInterfaceCast<%s>(mKernel);" % (iface, iface)], "named", via.group(2)


def split_class(qualified):
    parts = qualified.split("::")
    return parts[:-1], parts[-1]


def kernel_call(stub, row):
    call = row.call
    if call.startswith("*"):
        # A call the kernel offers as a free function over the served interface.
        name, _, rest = call[1:].partition("(")
        args = rest.rstrip(")").strip()
        return "drel::%s(*mKernel%s)" % (name, (", " + args) if args else "")
    return "mKernel->" + call


def policy_row(row):
    """The row's LSRV_CommandPolicy initializer: code, rights, any-of, changes, unlocks."""
    needs = sum(mask for mask, word in row.needs)
    any_of = len(row.needs) == 1 and bin(needs).count("1") > 1
    flag = lambda on: "true" if on else "false"
    return "{0x%08X, %d, %s, %s, %s}" % (row.code, needs, flag(any_of), flag(row.changes), flag(row.unlocks))


def changed_database(stub):
    """The body of ChangedDatabase: the database that a change through the served object changed."""
    text = stub.directives["database"]
    if text == "self":
        return "  return mKernel;"
    if text == "statement":
        # A statement's after-change step is the statement runner's: it alone knows the
        # database the statement ran on and whether it may have changed it.
        return "  return nullptr;"
    lines, holder, text = call_target(text)
    # A chain of calls ("get_Table()->get_Database()") stops at the first null object.
    calls = text.split("->")
    for number, call in enumerate(calls[:-1], 1):
        step = "step%d" % number
        lines.append("  auto %s = %s ? %s->%s : nullptr;" % (step, holder, holder, call))
        holder = step
    lines.append("  return %s ? drel::smart_ptr<drel::I_Database>(%s->%s) : nullptr;" % (holder, holder, calls[-1]))
    return "\n".join(lines)


def emit_policy(stub, cls):
    """PolicyOf (the rows that need a right, change records or may let the locks go) and
    ChangedDatabase."""
    rows = [r for r in stub.rows if r.needs or r.changes or r.unlocks]
    lines = ["const LSRV_CommandPolicy* %s::PolicyOf(drel::luint32 code) const { return RowPolicy(code); }" % cls, "",
             "const LSRV_CommandPolicy* %s::RowPolicy(drel::luint32 code) {" % cls]
    if rows:
        lines.append("  static const LSRV_CommandPolicy kRows[] = {")
        for r in rows:
            lines.append("      %s,  // %s" % (policy_row(r), r.method))
        lines.append("  };")
        lines.append("  return FindPolicy(kRows, sizeof kRows / sizeof kRows[0], code);")
    else:
        lines += ["  (void)code;", "  return nullptr;"]
    lines += ["}", ""]
    if "database" in stub.directives:
        lines += ["drel::smart_ptr<drel::I_Database> %s::ChangedDatabase() const {" % cls, changed_database(stub), "}", ""]
    return lines


def emit_handler(stub, row):
    ns, cls = split_class(stub.directives["class"])
    word = stub.directives["word"]
    out = []
    params_text = ", ".join(
        ("ProxyPtr(%d) %s" % (iid, n)) if w == "ProxyPtr" else "%s %s" % (w, n) for w, n, iid in row.params
    ) or "none"
    reply_text = ", ".join(
        ("%s=%s" % n) if w == "literal" else ("%s %s" % (new, n)) if w == "out"
        else ("new:" if new else "") + w + ((" " + n) if n else "")
        for w, n, new in row.reply) or "nothing"
    out.append("// 0x%08X %s: %s -> %s" % (row.code, row.method, params_text, reply_text))
    out.append("void %s::%s(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {" % (cls, row.handler))
    out.append("  LSRV_RequireKernelLock();")
    for w, n, iid in row.params:
        if w == "ProxyPtr":
            out.append("  drel::smart_ptr<%s> %s = drel::QueryInterfaceCast<%s>(" % (INTERFACE_IDS[iid], n, INTERFACE_IDS[iid]))
            out.append("      mConnection->ResolveKernelObject(request->get_ProxyPtrParam(), %d));" % iid)
        else:
            for stmt in WIRE_READ[w]:
                out.append("  " + stmt.format(n=n))
    out.append("  if (drel::wire::LogEnabled(LM_NOTICE))")
    statements = [n for w, n, iid in row.params if w == "Statement"]
    if statements:
        out.append("    drel::wire::LogLine(LM_NOTICE, mConnection->get_UID(), \"%s '%%s' %s '%%s' .\", LogName().c_str(),"
                   % (word, row.method))
        out.append("                        LoggableStatement(%s).c_str());" % statements[0])
    else:
        out.append("    drel::wire::LogLine(LM_NOTICE, mConnection->get_UID(), \"%s '%%s' %s.\", LogName().c_str());"
                   % (word, row.method))
    for w, n, word in row.reply:
        if w == "out":
            out.append("  %s %s{};" % (WIRE_WRITE[word][0], n))
    results = [i for i in row.reply if i[0] not in ("FileData", "literal", "out")]
    call = kernel_call(stub, row)
    if results:
        w = results[0][0]
        if w in CONVERTIBLE:
            # The declared type converts a derived result (and refuses anything else).
            out.append("  %s result = %s;" % (WIRE_WRITE[w][0], call))
        else:
            out.append("  auto result = %s;" % call)
        if w in WIRE_WRITE and w not in CONVERTIBLE:
            out.append("  static_assert(std::is_same<decltype(result), %s>::value, \"the kernel's result is not the reply's word\");"
                       % WIRE_WRITE[w][0])
    else:
        out.append("  %s;" % call)
    out.append("  drel::InitOkReply(request, reply);")
    for w, n, new in row.reply:
        if w == "FileData" and row.unlocks:
            # The request's own file: read into the reply with the locks let go.
            out.append("  mConnection->RunWithoutGlobalLocks([&] { drel::PutFileData(reply, %s.get()); });" % n)
        elif w == "FileData":
            out.append("  drel::PutFileData(reply, %s.get());" % n)
        elif w == "literal":
            word, literal = n
            out.append("  " + WIRE_WRITE[word][1].replace("result", "%s(%s)" % (WIRE_WRITE[word][0], literal)))
        elif w == "out":
            out.append("  " + re.sub(r"\bresult\b", n, WIRE_WRITE[new][1]))
        elif w in CHILD:
            extra = "mKernel, " if w == "Field" else ""
            out.append("  %s(reply, %sresult, %s);" % (CHILD[w], extra, "false" if new else "true"))
        else:
            out.append("  " + WIRE_WRITE[w][1])
    out.append("}")
    return "\n".join(out)


def guard_name(stub):
    return "GENERATED_%s_H" % stub.base.upper()


def emit_header(stub):
    ns, cls = split_class(stub.directives["class"])
    iface = stub.directives["interface"]
    handlers = [r for r in stub.rows if r.emits_handler]
    lines = [
        "// Generated by stubgen.py from tables/%s.stub; edit the table, not this file." % stub.base,
        "#pragma once",
        "#include \"%s\"" % stub.directives["include"],
        "#include \"ProxyObjects/Generated/LSRV_Gen_Stub.h\"",
        "",
    ]
    for n in ns:
        lines.append("namespace %s {" % n)
    lines += [
        "",
        "// The command stub of %s: %d method codes, %d with a handler." % (iface, len(stub.rows), len(handlers)),
        "// Every handler takes the kernel lock, reads its parameters, logs its notice line, calls",
        "// the kernel, opens the OK reply and writes the results; it catches nothing.",
        "class %s : public LSRV_Gen_Stub<%s> {" % (cls, iface),
        " public:",
        "  %s(LSRV_StubContext* connection, drel::smart_ptr<%s> kernel, LSRV_Remote_Cmd_Target* context)" % (cls, iface),
        "      : LSRV_Gen_Stub<%s>(connection, std::move(kernel), context) {}" % iface,
        "",
        "  // True when the code has a handler here and the handler ran; false (the reply untouched)",
        "  // for any other code, including the codes this interface lists without a handler, and",
        "  // for every code while the served kernel object is null.",
        "  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;",
        "",
        "  // The policy of a code's row (its rights, whether it changes records, whether it may",
        "  // let the locks go); null for a code whose row has none of them.",
        "  const LSRV_CommandPolicy* PolicyOf(drel::luint32 code) const override;",
        "  // The same, asked of the table without a stub (needs no lock).",
        "  static const LSRV_CommandPolicy* RowPolicy(drel::luint32 code);",
        "",
        "  // The handlers, one per code, without their row's policy: ExecuteCommand runs them",
        "  // through Dispatch. Each requires the kernel lock.",
    ]
    for r in handlers:
        lines.append("  void %s(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);  // 0x%08X" % (r.handler, r.code))
    lines += [
        "",
    ]
    if "database" in stub.directives:
        lines += [" protected:", "  drel::smart_ptr<drel::I_Database> ChangedDatabase() const override;", ""]
    lines += [
        " private:",
        "  // The name in the notice lines; read only when notice is in the priority mask.",
        "  std::string LogName() const;",
        "};",
        "",
    ]
    for n in reversed(ns):
        lines.append("}  // namespace %s" % n)
    return "\n".join(lines) + "\n"


def emit_source(stub):
    ns, cls = split_class(stub.directives["class"])
    logname = stub.directives["logname"]
    lines = []
    for n in ns:
        lines.append("namespace %s {" % n)
    lines += ["", "bool %s::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {" % cls,
              "  // No kernel object is served (yet): no handler runs, the request is a wrong one.",
              "  if (!mKernel) return false;",
              "  switch (request->get_MethodCode()) {"]
    for r in stub.rows:
        if r.emits_handler:
            lines.append("    case 0x%08X: Dispatch(0x%08X, [&] { %s(request, reply); }); return true;"
                         % (r.code, r.code, r.handler))
        elif r.taken:
            lines.append("    case 0x%08X: return false;  // %s, taken by %s" % (r.code, r.method, r.taken))
        else:
            lines.append("    case 0x%08X: return false;  // %s, no handler: %s" % (r.code, r.method if r.method != "-" else "-", r.params))
    lines += ["    default: return false;", "  }", "}", ""]
    if logname.startswith('"'):
        lines += ["std::string %s::LogName() const { return %s; }" % (cls, logname), ""]
    else:
        made, holder, call = call_target(logname)
        lines += ["std::string %s::LogName() const {" % cls] + made
        lines += ["  return %s ? drel::wire::LogText(%s->%s) : std::string();" % (holder, holder, call), "}", ""]
    lines += emit_policy(stub, cls)
    for r in stub.rows:
        if r.emits_handler:
            lines.append(emit_handler(stub, r))
            lines.append("")
    for n in reversed(ns):
        lines.append("}  // namespace %s" % n)
    return "\n".join(source_prologue(stub, lines) + lines) + "\n"


# The headers a stub's source may need, each with what its code names of it (a kernel
# interface, or the writer of a child's proxy, whose kernel type the code holds as auto): a
# source includes a header only when its code uses it.
SOURCE_INCLUDES = [
    ("<memory>", r"\bstd::(unique_ptr|shared_ptr|make_unique)\b"),
    ("<string>", r"\bstd::string\b"),
    ("<type_traits>", r"\bstd::(is_same|enable_if|conditional|decay)\b"),
    ("LNETW_Codecs.h", r"\bdrel::(Get|Put)(PropertyContainer|DTFormat|EncryptionKey|ArrayOfStrings)\(|\bResolveProxy\("),
    ("LNETW_FileTransfer.h", r"\bdrel::(Get|Put)FileData\(|\bdrel::(Send|Receive)File\(|\bUseChunkedTransfer\("),
    ("LNETW_Trace.h", r"\bdrel::wire::(Log\w*|MaskQuotedLiterals)\("),
    ("LNETW_ValueCodecs.h",
     r"\bdrel::(Get|Put)(Value|ValueData|Set|BitSet|Range|SortOrder|ArrayOf(Values|Ranges|ValueArrays))\("),
    ("Utilities/ScopeGuard.h", r"\b(ScopeGuard|MakeScopeGuard|ThrowOutFileAt)\b"),
    ("lkernel/Database.h", r"\bdrel::(lsql::)?I_(Database|Encryptable|DatabaseStorage|SqlDatabase|SqlConnection)\b|\bPutDatabaseProxy\("),
    ("lkernel/Field.h", r"\bdrel::I_(Field|Fld\w+|FieldEx|IndexStyle)\b|\bPut(Field|IndexStyle)Proxy\("),
    ("lkernel/Link.h", r"\bdrel::I_(Storage|Link|Link2|LinkOnValues)\b|\bPutLinkProxy\("),
    ("lkernel/Localizable.h", r"\bdrel::I_Localizable\b|\bPutLocalizableProxy\("),
    ("lkernel/PropertyCalls.h", r"\bdrel::(CreateField|CreateLink|ConvertField)\("),
    ("lkernel/Table.h", r"\bdrel::(lsql::)?I_(Table|TableEx|TableSystemFields|Cursor)\b|\bPutTableProxy\("),
    ("Server/LSRV_Locks.h", r"\bLSRV_Require\w*Lock\("),
]


def source_prologue(stub, body):
    """The first lines of a stub's source: its header, then the headers its code uses."""
    code = "\n".join(line.split("//", 1)[0] for line in "\n".join(body).splitlines())
    # The stub's header brings the header of its interface already.
    used = [h for h, pattern in SOURCE_INCLUDES
            if h != stub.directives["include"] and re.search(pattern, code)]
    system = ["#include %s" % h for h in used if h.startswith("<")]
    local = ["#include \"%s\"" % h for h in used if not h.startswith("<")]
    lines = ["// Generated by stubgen.py from tables/%s.stub; edit the table, not this file." % stub.base,
             "#include \"ProxyObjects/Generated/%s.h\"" % stub.base, ""]
    for group in (system, local):
        if group:
            lines += group + [""]
    return lines


# The release, which every kind of object answers with the same code: what its row says is
# that kind's alone, so it joins no code list (those answer by the code alone, for any kind);
# the request road asks the row of the object's kind (RowPolicy) instead.
RELEASE_CODE = 0x0000000C


def emit_lists(stubs):
    # The codes of the rows that change records and of those that may let the locks go:
    # the request road asks them before the locks, knowing the code alone.
    lists = {"changes": [], "unlocks": []}
    for s in stubs:
        for r in s.rows:
            policy = [] if r.code == RELEASE_CODE else ["changes"] * r.changes + ["unlocks"] * r.unlocks
            for name in r.lists + policy:
                lists.setdefault(name, []).append((r.code, "%s %s" % (s.directives["class"], r.method)))
        for name, code, comment in s.extra_lists:
            lists.setdefault(name, []).append((code, comment))
    h = ["// Generated by stubgen.py from the lists column of tables/*.stub; edit the tables.",
         "#pragma once", "#include <cstddef>", "", "#include \"LShared/Types.h\"",
         "// The rights a row's needs tag names.", "#include \"lkernel/Privileges.h\"", "", "namespace drel {", ""]
    c = ["// Generated by stubgen.py from the lists column of tables/*.stub; edit the tables.",
         "#include \"ProxyObjects/Generated/LSRV_StubCodeLists.h\"", "", "#include <algorithm>", "",
         "namespace drel {", ""]
    for name in sorted(lists):
        items = sorted(lists[name])
        ident = "kStubCodes_" + name
        h.append("// The method codes of the list '%s', sorted; IsStubCode_%s finds one." % (name, name))
        h.append("extern const luint32 %s[%d];" % (ident, len(items)))
        h.append("const size_t kStubCodeCount_%s = %d;" % (name, len(items)))
        h.append("bool IsStubCode_%s(luint32 code);" % name)
        h.append("")
        c.append("const luint32 %s[%d] = {" % (ident, len(items)))
        for code, comment in items:
            c.append("    0x%08X,  // %s" % (code, comment))
        c.append("};")
        c.append("")
        c.append("bool IsStubCode_%s(luint32 code) {" % name)
        c.append("  return std::binary_search(%s, %s + %d, code);" % (ident, ident, len(items)))
        c.append("}")
        c.append("")
    h.append("}  // namespace drel")
    c.append("}  // namespace drel")
    return "\n".join(h) + "\n", "\n".join(c) + "\n"


def code_constant(method):
    """The constant of a method name: get_RecordCount gives kGetRecordCount."""
    return "k" + "".join(part[:1].upper() + part[1:] for part in method.split("_") if part)


def code_names(stub):
    """[(constant, row)] of a table's rows. A name that several rows share is told apart by the
    first parameter that no other of them has ("ByName", "ByIndex"; by its word where only
    the words differ); of rows without parameters of their own, one keeps the plain name and
    several end in their code, as do rows without a name."""
    groups = {}
    for r in stub.rows:
        groups.setdefault(code_constant(r.method) if r.method != "-" else None, []).append(r)
    names = []
    for base, rows in groups.items():
        for r in rows:
            if base is None:
                names.append(("kCode%08X" % r.code, r))
                continue
            if len(rows) == 1:
                names.append((base, r))
                continue
            suffix = None
            if r.has_handler:
                others = [o for o in rows if o is not r]
                suffix = "" if not r.params and all(o.has_handler and o.params for o in others) else None
                for key in (lambda p: p[1], lambda p: p[0]):
                    if suffix is not None:
                        break
                    for p in r.params:
                        if all(not o.has_handler or key(p) not in [key(q) for q in o.params] for o in others):
                            suffix = "By" + key(p)[:1].upper() + key(p)[1:]
                            break
            names.append((base + (suffix if suffix is not None else "_%08X" % r.code), r))
        # One row left without a suffix of its own (a row a hand-written part takes) is the plain name.
        if base is None or len(rows) == 1:
            continue
        coded = [i for i, (name, r) in enumerate(names) if r in rows and name == base + "_%08X" % r.code]
        if len(coded) == 1 and not any(n == base for n, _ in names):
            names[coded[0]] = (base, names[coded[0]][1])
    seen = set()
    for name, r in names:
        if name in seen:
            fail(r.where, "two rows of the table give the code constant %s" % name)
        seen.add(name)
    return sorted(names, key=lambda item: item[1].code)


def stub_namespace(stub):
    """The namespace of a table's codes: the class name after its LSRV_Gen_ prefix."""
    return split_class(stub.directives["class"])[1].replace("LSRV_Gen_", "")


def parse_hand_kept(path, stubs):
    """[(namespace, name, code, comment)] of the hand-kept codes: one 'namespace name 0xCODE
    comment' a line. A code that a stub row of that namespace lists is refused: it comes
    from the row."""
    listed = {(stub_namespace(s), r.code) for s in stubs for r in s.rows}
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            where = "%s:%d" % (path, number)
            text, _, comment = line.partition("#")
            cells = text.split()
            if not cells:
                continue
            if len(cells) != 3 or not re.fullmatch(r"[A-Z]\w*", cells[0]) or not re.fullmatch(r"k[A-Z]\w*", cells[1]) \
                    or not re.fullmatch(r"0x[0-9A-F]{8}", cells[2]):
                fail(where, "a hand-kept code is 'Namespace kName 0x' and 8 upper-case hexadecimal digits")
            code = int(cells[2], 16)
            if (cells[0], code) in listed:
                fail(where, "0x%08X is a row of the %s table: take it from there" % (code, cells[0]))
            rows.append((cells[0], cells[1], code, comment.strip()))
    return rows


def emit_codes(stubs, hand_kept):
    """The method codes header of the tests: every row's code under its table's namespace,
    then the hand-kept codes."""
    out = ["// Generated by stubgen.py from tables/*.stub and the hand-kept codes; edit those.",
           "#pragma once", "#include <cstdint>", "", "namespace methods {", ""]
    for s in sorted(stubs, key=stub_namespace):
        out.append("// %s (tables/%s.stub)" % (s.directives["interface"], s.base))
        out.append("namespace %s {" % stub_namespace(s))
        for name, r in code_names(s):
            out.append("constexpr std::uint32_t %s = 0x%08X;" % (name, r.code))
        out += ["}  // namespace %s" % stub_namespace(s), ""]
    out.append("// Hand-kept: the codes of hand-written commands that no table's row lists.")
    spaces = {}
    for ns, name, code, comment in hand_kept:
        spaces.setdefault(ns, []).append("constexpr std::uint32_t %s = 0x%08X;%s" % (name, code, ("  // " + comment) if comment else ""))
    for ns in sorted(spaces):
        out += ["namespace %s {" % ns] + spaces[ns] + ["}  // namespace %s" % ns, ""]
    out.append("}  // namespace methods")
    return "\n".join(out) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    outdir, tables = argv[1], argv[2:]
    if outdir == "--codes":
        if len(tables) < 3:
            sys.stderr.write(__doc__)
            return 2
        try:
            stubs = [parse(t) for t in sorted(tables[2:])]
            text = emit_codes(stubs, parse_hand_kept(tables[1], stubs))
        except TableError as e:
            sys.stderr.write("stubgen: %s\n" % e)
            return 1
        os.makedirs(os.path.dirname(os.path.abspath(tables[0])), exist_ok=True)
        write_if_changed(tables[0], text)
        return 0
    if outdir == "--check":
        failed = 0
        for t in tables:
            try:
                parse(t)
            except TableError as e:
                sys.stderr.write("stubgen: %s\n" % e)
                failed += 1
        return 1 if failed else 0
    try:
        stubs = [parse(t) for t in sorted(tables)]
    except TableError as e:
        sys.stderr.write("stubgen: %s\n" % e)
        return 1
    os.makedirs(outdir, exist_ok=True)
    for s in stubs:
        write_if_changed(os.path.join(outdir, s.base + ".h"), emit_header(s))
        write_if_changed(os.path.join(outdir, s.base + ".cpp"), emit_source(s))
    h, c = emit_lists(stubs)
    write_if_changed(os.path.join(outdir, "LSRV_StubCodeLists.h"), h)
    write_if_changed(os.path.join(outdir, "LSRV_StubCodeLists.cpp"), c)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
