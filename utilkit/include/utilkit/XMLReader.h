#pragma once

// CXMLReader: reads and changes one XML document through XPath 1.0 paths.
//
// The document is held by pugixml (<pugixml.hpp>; a program that calls
// pugixml itself, for GetXMlDoc or the attribute readers, links pugixml too).
// Texts are UTF-8 whatever the file's encoding. Paths are evaluated from the
// document node, so "/a/b", "//b" and "a/b" all work. XPath has no
// namespace mapping here: a name in a path matches the name as the document
// spells it, prefix included ("/r/x:item" for <x:item>); an element in a
// default namespace is matched by its plain name; local-name() and
// namespace-uri() work.
//
// Nothing throws: a missing document, a bad path, a file that cannot be read
// or written, or running out of memory give the failure result (0, or ""),
// and the object stays usable. An object is used by one thread at a time.

#include <cstddef>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "utilkit/UtilkitExport.h"

class UTILKIT_API CXMLReader {
public:
    CXMLReader();
    // Loads the file; a failure leaves the reader empty.
    explicit CXMLReader(const char* path);
    ~CXMLReader();
    CXMLReader(CXMLReader&&) noexcept;
    CXMLReader& operator=(CXMLReader&&) noexcept;
    CXMLReader(const CXMLReader&) = delete;
    CXMLReader& operator=(const CXMLReader&) = delete;

    // Starts an empty document (no element yet, no path); 1, or 0 when out
    // of memory.
    int CreateDefault();
    // Reads the file (any encoding the file declares or marks, UTF-8
    // without either). 1 on success, the path remembered for Save; 0 when
    // the file does not exist, cannot be read, is not XML or has no single
    // root element, and the reader is then empty (no document, no path).
    // The parser does not validate: it takes an undeclared entity as text
    // and a repeated attribute as two; text outside the root is dropped.
    int Load(const char* path);
    // Writes the document (UTF-8, indented with tabs, an XML declaration
    // first) to the remembered path / to `path`, which SaveAs then remembers.
    // The file is replaced whole: written beside it and renamed over it, so
    // a failed save leaves the old file as it was. 1, or 0 for no document,
    // no path or a write error (errno tells).
    int Save();
    int SaveAs(const char* path);

    // 1 when there is no document (nothing loaded or created), else 0.
    int IsEmpty() const;
    // The document, null when there is none.
    pugi::xml_document* GetXMlDoc();

    // The text of the first node the path selects (document order): an
    // element's text is all the text inside it, an attribute's its value.
    // "" when nothing is selected or on failure.
    std::string GetNodeValue(const char* path) const;
    // The same into `text`: 1 (with "" when nothing is selected), 0 for no
    // document or a path that is not a valid node-set expression.
    int GetNodeValue(const char* path, std::string& text) const;
    // The same into a buffer, cut at a UTF-8 character boundary to size - 1
    // bytes; 0 also for a null buffer or size 0.
    int GetNodeValue(const char* path, char* buffer, size_t size) const;
    // Sets the text of the first selected node: an element's content is
    // replaced by the text, an attribute's value (also of text, comment and
    // processing-instruction nodes) set. Null text is "". 1, or 0 when
    // nothing is selected, the node is the document itself, or the text is
    // not valid UTF-8.
    int SetNodeValue(const char* path, const char* text);
    // The number of nodes the path selects; 0 on failure.
    int GetNodeLength(const char* path) const;
    // Appends an element `name` with the text (none for null or "") as the
    // last child of the first selected node, which must be an element or the
    // document (then only when it has no element yet). 1, or 0 when nothing
    // is selected, the name is not an XML name or the text not valid UTF-8.
    int AddNode(const char* path, const char* name, const char* text);
    // The same as AddNode.
    int AddNodeChild(const char* path, const char* name, const char* text);

    // The attribute `name` of a node: as a whole decimal number (blanks
    // around it allowed), a finite float ('.' as the decimal point), or the
    // text. 1 with the value; 0 (value untouched) when the attribute is
    // missing or its text is not such a number.
    static int GetNumNode(const pugi::xml_node& attributes, int& value, const char* name);
    static int GetNumNode(const pugi::xml_node& attributes, float& value, const char* name);
    static int GetTextNode(const pugi::xml_node& attributes, std::string& value, const char* name);

private:
    std::unique_ptr<pugi::xml_document> m_doc;  // null: no document
    std::string m_path;                         // "" when none
};
