/*
 * Tests the WebDAV parts that work without a server: the XML parser and the request bodies read
 * through it, the If header, and the lock store. The body tests feed whole documents and check the
 * parsed fields, or that the input is refused. The lock test is one long sequence on a single
 * store, in which later outcomes depend on locks granted or released before.
 */
#include <gtest/gtest.h>

#include "dav/lock_store.hpp"
#include "dav/request_bodies.hpp"
#include "dav/xml_tree.hpp"

using namespace vexo::dav;

TEST(DavXmlTest, RefusesDocumentTypesAndBoundsTheTree) {
  struct Case {
    std::string body;
    std::optional<XmlError> error;
  };
  // A document type is refused as Forbidden even when it declares nothing, which also keeps out
  // entities and external DTDs. Broken markup and an empty body are Malformed, so callers can tell
  // the two apart.
  const Case cases[] = {
      {"<a xmlns='DAV:'><b/></a>", std::nullopt},
      {"<!DOCTYPE a><a/>", XmlError::Forbidden},
      {"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", XmlError::Forbidden},
      {"<!DOCTYPE a SYSTEM 'http://example.com/a.dtd'><a/>", XmlError::Forbidden},
      {"<a>", XmlError::Malformed},
      {"<a><b></a>", XmlError::Malformed},
      {"<p:a xmlns:p=''/>", XmlError::Malformed},  // a prefix cannot be bound to no namespace
      {"", XmlError::Malformed},
  };
  for (const auto& c : cases) {
    auto parsed = parseXml(c.body);
    if (c.error) {
      // error() may be read only when there is no value, so this check has to end the test.
      ASSERT_FALSE(parsed) << c.body;
      EXPECT_EQ(parsed.error(), *c.error) << c.body;
    } else {
      EXPECT_TRUE(parsed) << c.body;
    }
  }
  std::string deep;
  // The loops run to kMaxXmlDepth inclusive, giving one level more than the limit. The tags are
  // balanced, so depth is the sole reason to refuse the text.
  for (std::size_t i = 0; i <= kMaxXmlDepth; ++i) deep += "<a>";
  for (std::size_t i = 0; i <= kMaxXmlDepth; ++i) deep += "</a>";
  EXPECT_EQ(parseXml(deep).error(), XmlError::TooLarge);
}

TEST(DavXmlTest, PropertyValuesStandAloneWithTheirNamespaces) {
  auto changes = parseProppatch(
      "<D:propertyupdate xmlns:D='DAV:' xmlns:t='urn:t'><D:set><D:prop>"
      "<t:v><t:inner xml:lang='en' t:at='a&#10;b'>x &amp; y</t:inner><plain xmlns=''/></t:v>"
      "<t:text>\xF0\x90\x80\x80 &lt;</t:text></D:prop></D:set>"
      "<D:remove><D:prop><t:gone/></D:prop></D:remove></D:propertyupdate>");
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 3u);
  EXPECT_EQ((*changes)[0].name, (PropertyName{"urn:t", "v"}));
  // The value must make sense without the prefixes declared around it. Elements carry their
  // namespace as a default one, but a default does not apply to attributes, so t:at gets the
  // made-up prefix a0. The line feed stays as &#10; because a parser would turn a raw one in an
  // attribute into a blank.
  EXPECT_EQ((*changes)[0].value,
            "<inner xmlns=\"urn:t\" xml:lang=\"en\" xmlns:a0=\"urn:t\" a0:at=\"a&#10;b\">x &amp; "
            "y</inner><plain xmlns=\"\"/>");
  EXPECT_EQ((*changes)[1].value, "\xF0\x90\x80\x80 &lt;");
  EXPECT_TRUE((*changes)[2].remove);
  // Names on disk need not be UTF-8, nor free of control characters: the XML must be both.
  EXPECT_EQ(xmlEscape("a\xFF\x01<\"&\r"), "a\xEF\xBF\xBD\xEF\xBF\xBD&lt;&quot;&amp;&#13;");
  // U+FFFF and U+FFFE are well-formed UTF-8 but not XML characters, so they are replaced; U+FFFD
  // itself passes unchanged.
  EXPECT_EQ(xmlEscape("\xEF\xBF\xBF\xEF\xBF\xBE\xEF\xBF\xBD"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(DavXmlTest, PropfindAndLockBodies) {
  // An empty body is a valid request for all properties, although parseXml alone calls it
  // Malformed.
  EXPECT_EQ(parsePropfind("").value().kind, PropfindRequest::AllProp);
  // The unknown element in a foreign namespace is skipped and does not make the body invalid.
  auto named = parsePropfind(
      "<propfind xmlns='DAV:'><prop><getetag/><x:y xmlns:x='urn:x'/></prop><ext xmlns='urn:e'/>"
      "</propfind>");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->kind, PropfindRequest::Prop);
  EXPECT_EQ(named->props, (std::vector<PropertyName>{{"DAV:", "getetag"}, {"urn:x", "y"}}));
  // Two kinds of request in one body are refused, as is a root element outside the DAV: namespace.
  EXPECT_FALSE(parsePropfind("<propfind xmlns='DAV:'><prop/><allprop/></propfind>"));
  EXPECT_FALSE(parsePropfind("<propfind xmlns='urn:not-dav'><allprop/></propfind>"));

  auto lock = parseLockinfo(
      "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/>"
      "</D:locktype><D:owner><D:href>me</D:href></D:owner></D:lockinfo>");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->shared);
  // The owner is kept as XML that stands alone, with the D prefix replaced by a default namespace.
  EXPECT_EQ(lock->owner, "<href xmlns=\"DAV:\">me</href>");
  // This body lacks the locktype element.
  EXPECT_FALSE(
      parseLockinfo("<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/>"
                    "</D:lockscope></D:lockinfo>"));
}

TEST(DavIfHeaderTest, ReadsListsAndRefusesWhatDoesNotParse) {
  // One resource tag holds for the lists that follow it, so both get "/dav/a". Within a list the
  // conditions keep their order, and entity tags keep their quotes and the W/ mark.
  auto lists = parseIfHeader(R"(</dav/a> (<urn:uuid:1> ["e1"]) (Not <DAV:no-lock> [W/"e2"]))");
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->size(), 2u);
  EXPECT_EQ((*lists)[0].resource, "/dav/a");
  EXPECT_EQ((*lists)[1].resource, "/dav/a");
  EXPECT_EQ((*lists)[0].conditions[0].value, "urn:uuid:1");
  EXPECT_FALSE((*lists)[0].conditions[0].etag);
  EXPECT_EQ((*lists)[0].conditions[1].value, "\"e1\"");
  EXPECT_TRUE((*lists)[0].conditions[1].etag);
  EXPECT_TRUE((*lists)[1].conditions[0].negated);
  EXPECT_EQ((*lists)[1].conditions[1].value, "W/\"e2\"");

  // Among these are a tag with no list after it, also at the end of a valid header, a list or
  // token with nothing inside, and Not without a condition.
  for (const char* bad : {"", "(", "()", "(<a>", "(<a>) </b>", "</b> (<a>) (<c>) <d>", "(x)",
                          "</b>", "(<>)", "(Not)", "(<a>) garbage"})
    EXPECT_FALSE(parseIfHeader(bad)) << bad;
  // Tagged and untagged lists are never mixed.
  EXPECT_FALSE(parseIfHeader("(<a>) </b> (<c>)"));
}

TEST(DavLockStoreTest, ExclusiveAndSharedLocksMeetAsRfc4918Says) {
  LockStore store;
  // Builds a lock with a fresh token, so that locks on the same root can still be told apart.
  auto make = [](std::string root, bool shared, bool infinite) {
    ActiveLock lock;
    lock.token = newLockToken();
    lock.root = std::move(root);
    lock.shared = shared;
    lock.infinite = infinite;
    lock.timeout = std::chrono::seconds(60);
    return lock;
  };
  auto coll = make("/c", false, true);
  ASSERT_EQ(store.lock(coll), LockOutcome::Granted);
  auto member = make("/c/m", true, false);
  EXPECT_EQ(store.lock(member), LockOutcome::Conflict);  // under an exclusive depth-infinity lock
  auto sibling = make("/cc", false, false);
  EXPECT_EQ(store.lock(sibling), LockOutcome::Granted);  // "/cc" is not below "/c"
  // The path itself has no lock; it is covered by the depth-infinity lock on "/c". The refused
  // lock on "/c/m" has left nothing behind.
  EXPECT_EQ(store.covering("/c/m/n").size(), 1u);
  EXPECT_EQ(store.covering("/cc").front().token, sibling.token);
  // The right token is not enough: the path must also lie in the lock's scope, and a failed
  // attempt leaves the lock in place for the next line.
  EXPECT_FALSE(store.unlock(coll.token, "/elsewhere"));
  EXPECT_TRUE(store.unlock(coll.token, "/c/m"));  // any resource its scope takes

  // Shared locks live together on one root, but an exclusive one is refused while they are held.
  auto first = make("/f", true, false);
  auto second = make("/f", true, false);
  auto third = make("/f", false, false);
  EXPECT_EQ(store.lock(first), LockOutcome::Granted);
  EXPECT_EQ(store.lock(second), LockOutcome::Granted);
  EXPECT_EQ(store.lock(third), LockOutcome::Conflict);
  auto above = make("/", true, true);
  EXPECT_EQ(store.lock(above), LockOutcome::Conflict);  // would take /cc's exclusive lock
  // Takes the locks on "/f" itself, not just those below it, and leaves the one on "/cc".
  store.removeWithin("/f");
  EXPECT_FALSE(store.find(first.token));
  EXPECT_TRUE(store.find(sibling.token));
}
