/*
 * Compares the message table, row by row, with a full copy of the expected numbers and texts kept
 * here, then checks the ways of reaching a text. Each row is read twice, by position in msg_table
 * and by number through msg_lookup, so both the order and the search are covered. Further tests
 * ask for numbers that have no row, and check that msg_open hands back msg_lookup itself. The
 * tests change nothing they share, so they may run in any order.
 */
#include "tool/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Written out here and not taken from msg_fallback, so that a change to the wording there makes a
// test fail.
const char* const fallback = "PANIC: no message for error number.\n";

struct message {
  int16_t number;
  // The format string itself, with its %s and %d unexpanded; a changed conversion or a lost
  // newline counts as a difference.
  std::string text;
};

// Every row the catalogue must hold, in its order, with the texts exactly as
// the programs print them (odd spacing and spelling included).
const std::vector<message> expected = {
    {1, "Out of space\n"},
    {2, "Cannot open database '%s': code %d\n"},
    {3, "Cannot form index(s): code %d\n"},
    {4, "Fatal problem: "},
    {5, "Error: "},
    {6, "Cannot check database: code %d\n"},
    {7, "Cannot change password: code %d\n"},
    {8, "Cannot clear lock: code %d\n"},
    {9, "Kvpack: can't open %s database, error code=%d\n"},
    {10, "Kvpack: can't fsstat old, error code %d\n"},
    {11, "Kvpack: can't create new, error code %d\n"},
    {12, "Kvpack: can't open temporary datatbase, error code %d\n"},
    {13, "Kvpack: can't create index %d, error code %d\n"},
    {14, "Kvpack: can't open new index %d, error code %d\n"},
    {15, "Kvpack: impossible error: no space for buffer\n"},
    {16, "Kvpack: Cannot go to top of file: %d\n"},
    {17, "Kvpack: error getting next record, error code %d\n"},
    {18, "Kvpack: record length (%d bytes) > buflen (%d)\n"},
    {19, "rerun with -b# set to higher value\n"},
    {20, "Kvpack: Can't get the record, err code = %d\n"},
    {21, "Kvpack: can't write to temporary database, error code %d\n"},
    {22, "Kvpack: bad fsstat call, error %d\n"},
    {23, "Kvpack: cannot close temp database; code %d\n"},
    {24, "Kvpack: cannot close old database; code %d\n"},
    {25, "Kvpack: can't rename old, error code %d\n"},
    {26, "Kvpack: can't rename new db, error code %d\n"},
    {27, "Kvpack: can't delete old db, error code %d\n"},
    {28, "Kvpack: %s reorganized - %ld records.\n"},
    {29, "Cannot create database: code %d\n"},
    {30, "Cannot delete database: code %d\n"},
    {31, "Program failure: dd parse failed, code %d\n"},
    {32, "Cannot get status of source database: code %d"},
    {33, "Bad source field num: %d"},
    {34, "Cannot position  to top of file: %d"},
    {35, "Unable to get the records: %d"},
    {36, "Cannot convert buffer: code %d"},
    {37, "Cannot write record: code %d"},
    {38, "Move: moved %ld records\n"},
    {39, "Out of heap space after %ld records\n"},
    {40, "Illegal user_id: %d\n"},
    {41, "Clearing all locks for user: %d\n"},
    {42, "Bad Argument: terminating\n"},
    {43, "Argument is: %s\n"},
    {44, "Unaccounted for argument: %s\n"},
    {45, "kvlocks: examine database %s\n"},
    {46, "Clearing record %ld. Lockid: %d\n"},
    {47, "Error in record %.d: cannot clear\n"},
    {50, "\n\nUser id: %d\n"},
    {51, "\tAssociated records: %ld\t\t Records:\n"},
    {52, "\t\tRec #\t\tLock time\n\n"},
    {53, "Missing database name or password argument\n"},
    {54, "Database open failed. db: %s, code: %d\n"},
    {55, "Cannot position database\n"},
    {56, "Can't find database field list\n"},
    {57, "Error retrieving record # %ld\n"},
    {58, "Cannot rename database: code %d\n"},
    {59, "\t[%d]: %s:\ttype=%c length=%d count=%d\n"},
    {60, "Database locked\n"},
    {61, "Cannot open (read) database '%s': code %d\n"},
    {62, "Cannot get status of database: code %d\n"},
    {63, "\n\nDatabase '%s' status:\n"},
    {64, "\nOpened for \t %s\n"},
    {65, "READING"},
    {66, "WRITING"},
    {67, "Database is \t%s\n"},
    {68, "LOCKED/OPENED EXCLUSIVE"},
    {69, "SHARED"},
    {70, "CLOSED\n"},
    {71, "Database is \t'%s', recordsize = %d, number of fields = %d\n"},
    {72, "Number of records = %ld\n"},
    {73, "Fields:\n"},
    {74, "Top index: %d\n"},
    {75, "\nIndex '%s' %d:\n"},
    {76, "\tKey length: %d\n"},
    {78, "\tUnique: %s\n"},
    {79, "TRUE"},
    {80, "FALSE"},
    {81, "\tCompress: %s\n"},
    {82, "\tBlocksize: %d\n"},
    {83, "\tFields:\n"},
    {84, "Illegal command: %s\n"},
    {85, "Fatal problem:\n "},
};

TEST(MessageCatalogue, HoldsEveryRowInOrderWithItsExactText) {
  // Must stop the test on a mismatch: the loop below indexes msg_table by the size of expected and
  // would run past the end of a shorter table.
  ASSERT_EQ(expected.size(), static_cast<size_t>(msg_rows));
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE("row " + std::to_string(i) + ", message " + std::to_string(expected[i].number));
    EXPECT_EQ(msg_table[i].number, expected[i].number);
    // An ASSERT because the next line builds a std::string from this pointer, which is undefined
    // for null.
    ASSERT_NE(msg_table[i].text, nullptr);
    EXPECT_EQ(std::string(msg_table[i].text), expected[i].text);
    // Number and position drift apart at the gaps: row 46 holds message 47, row 47 holds message
    // 50 and row 74 holds message 78. A lookup that used the number less one as its index would
    // fail from row 47 on.
    EXPECT_EQ(std::string(msg_lookup(expected[i].number)), expected[i].text);
  }
}

// Repeats some texts as literals, so a spelling tidied in both the table and the expected list
// still fails here.
TEST(MessageCatalogue, OddTextsAreKeptAsPrinted) {
  EXPECT_STREQ(msg_lookup(12), "Kvpack: can't open temporary datatbase, error code %d\n");
  EXPECT_STREQ(msg_lookup(34), "Cannot position  to top of file: %d");
  EXPECT_STREQ(msg_lookup(47), "Error in record %.d: cannot clear\n");
  EXPECT_STREQ(msg_lookup(51), "\tAssociated records: %ld\t\t Records:\n");
  EXPECT_STREQ(msg_lookup(65), "READING");
  // Ends in a space after the newline, so the message printed next starts indented by one column.
  EXPECT_STREQ(msg_lookup(85), "Fatal problem:\n ");
}

TEST(MessageCatalogue, NumbersWithoutRowGiveTheFallback) {
  // Takes in both sides of the numbered range (0 and 86), the gaps inside it (48, 49 and 77) and
  // both ends of int16_t.
  for (int16_t n : {0, 48, 49, 77, 86, 87, 100, 1000, 32767, -1, -32768}) {
    SCOPED_TRACE(n);
    EXPECT_STREQ(msg_lookup(n), fallback);
  }
  EXPECT_STREQ(msg_fallback, fallback);
}

TEST(MessageCatalogue, OpeningAnyNameGivesTheBuiltInLookup) {
  // Compares function addresses, not texts: either name must yield the very same lookup.
  EXPECT_EQ(msg_open("kvtext"), &msg_lookup);
  EXPECT_EQ(msg_open("other"), &msg_lookup);
}

}  // namespace
