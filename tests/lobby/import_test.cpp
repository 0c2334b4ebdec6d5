// The import command over a real store: what the picked path, the package and the store folder
// decide, and what is left on disk afterwards.
#include "tests/lobby/import_setup.h"

#include "package/errors.h"

namespace {

using namespace importTest;

// An empty path from the picker is a cancel. The import ends before the store is touched, so even
// the store folder inside the data folder is not made.
TEST_F(importing, cancelWritesNothing) {
    expectResult(import(""), "", "cancel");
    EXPECT_EQ(picks, 1);
    EXPECT_TRUE(fs::is_empty(fsPath(data)));
}

TEST_F(importing, extensionInAnyLetterCase) {
    struct row {
        const char* name;
        version57 v;
        // Kinds 1 and 2 become the ZIP methods 0 and 8 below.
        int kind; // 0 plain, 1 stored entry, 2 deflated entry
    };
    // The versions rise from row to row because all rows share one store: a row no newer than the
    // one before it would answer "old" instead of "imported".
    const row rows[] = {
        {"paket.Exe", {5, 8, 0}, 0},
        {"paket.ZIP", {5, 8, 1}, 1},
        {"paket.zIp", {5, 8, 2}, 2},
        {"PAKET.EXE", {5, 8, 3}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path =
            r.kind == 0 ? plain(r.name, r.v) : zipped(r.name, r.v, r.kind == 1 ? 0 : 8);
        expectResult(import(path), r.v.String(), "imported");
        EXPECT_EQ(fixtures::readFile(stored(r.v)), gameBytes(r.v));
    }
}

// Packages as tools that pad their output to whole blocks write them (bsdtar writing to a pipe,
// copies through tape-style tools): zeros behind the end record and its comment are imported;
// other bytes there make the package invalid before anything is written.
TEST_F(importing, bytesBehindTheEndRecord) {
    struct row {
        const char* name;
        std::uint16_t method;
        fixtures::zipOptions options;
        bool imported = true;
    };
    const row rows[] = {
        {.name = "stored, a byte other than zero",
         .method = package::methodStored,
         .options = {.trailing = "\x01"},
         .imported = false},
        {.name = "stored, zeros to a whole block of 10,240 bytes",
         .method = package::methodStored,
         .options = {.padTo = 10240}},
        {.name = "deflated, zeros to a whole block of 10,240 bytes",
         .method = package::methodDeflated,
         .options = {.padTo = 10240}},
        {.name = "ZIP64 end records, deflated, zeros to a whole block",
         .method = package::methodDeflated,
         .options = {.zip64End = true, .padTo = 10240}},
        {.name = "stored, a comment, then a few zeros",
         .method = package::methodStored,
         .options = {.comment = "Playtest", .trailing = std::string(5, '\0')}},
        {.name = "deflated, zeros, then text",
         .method = package::methodDeflated,
         .options = {.trailing = std::string(5, '\0') + "Ende"},
         .imported = false},
    };
    std::uint32_t patch = 0;
    std::string newest; // the version that discovery finds: the last one imported
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const version57 v{5, 8, ++patch};
        const fixtures::zipFile zf =
            fixtures::makeZip({gameEntry("build/Quarn-Pellmar.exe", v, r.method)}, r.options);
        const std::string path = package("paket.zip", zf.data);
        if (!r.imported) {
            expectResult(import(path), newest, "invalid");
            EXPECT_FALSE(exists(versionFolder(v)));
            if (newest.empty()) {
                EXPECT_FALSE(exists(cache)) << "refused before anything is written";
            }
            continue;
        }
        expectResult(import(path), v.String(), "imported");
        EXPECT_EQ(fixtures::readFile(stored(v)), gameBytes(v));
        newest = v.String();
    }
}

TEST_F(importing, refusedByItsNameWithoutOpeningAnything) {
    // Every one of these files is a valid game that the store would take if it were asked.
    fs::create_directories(fsPath(os::join(packages, "ordner.zip")));
    // Both folders carry an accepted extension, so the files inside them test that only the last
    // path component counts: "ordner.zip/paket" has a dot in its path but no extension of its own.
    fs::create_directories(fsPath(os::join(packages, "ordner.exe")));
    const std::string names[] = {"paket.zipx",       "paket",           "paket.ex", "paket.exe.txt",
                                 "ordner.zip/paket", "ordner.exe/paket"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = plain(name, {5, 8, 0});
        expectResult(import(path), "", "invalid");
    }
    EXPECT_FALSE(exists(cache)) << "the store was never asked";
}

// The floor moves with the store. With nothing installed, 5.7.3 is too old and 5.7.4 is accepted;
// from then on a package must be newer than the highest version present, and an equal one is
// "old".
TEST_F(importing, onlyNewerThanTheFloor) {
    // The version in a refusal is the one installed, not the one offered, so it is empty while no
    // game is present.
    expectResult(import(plain("alt.exe", {5, 7, 3})), "", "old");
    EXPECT_FALSE(exists(cache));
    expectResult(import(plain("neu.exe", {5, 7, 4})), "5.7.4", "imported");
    EXPECT_EQ(fixtures::readFile(os::join(cache, "5.7.4", exe)), gameBytes({5, 7, 4}));
    expectResult(import(plain("neu.exe", {5, 7, 4})), "5.7.4", "old");
    expectResult(import(zipped("neu.zip", {5, 7, 4}, 8)), "5.7.4", "old");
    expectResult(import(plain("neuer.exe", {5, 9, 0})), "5.9.0", "imported");
    // 5.8.0 is newer than the stored 5.7.4 but not than 5.9.0. The highest stored version decides,
    // and gaps below it are not filled.
    expectResult(import(zipped("mitte.zip", {5, 8, 0}, 0)), "5.9.0", "old");
    EXPECT_FALSE(exists(versionFolder({5, 8, 0})));
}

TEST_F(importing, notNewerThanTheGameBesideTheLauncher) {
    fixtures::writeGame(os::join(app, exe), {5, 9, 0});
    expectResult(import(plain("paket.exe", {5, 8, 0})), "5.9.0", "old");
    expectResult(import(plain("paket.exe", {5, 9, 0})), "5.9.0", "old");
    EXPECT_FALSE(exists(cache));
    expectResult(import(plain("paket.exe", {5, 9, 1})), "5.9.1", "imported");
}

TEST_F(importing, tooOldReadableInPlaceIsRefusedBeforeTheStoreExists) {
    // A stored entry lies in the archive byte for byte, so its version can be read without
    // unpacking, as in a plain file. The last row has the game at the top level of the archive
    // instead of under build/.
    for (const std::string& path : {plain("alt.exe", {5, 7, 3}), zipped("alt.zip", {5, 7, 3}, 0),
                                    zipped("oben.zip", {5, 7, 2}, 0, std::string(exe))}) {
        SCOPED_TRACE(path);
        expectResult(import(path), "", "old");
        EXPECT_FALSE(exists(cache));
    }
}

// The version of a deflated game is known only after inflating it. The store folder therefore
// appears, but the refusal must remove the staged copy and leave no version folder.
TEST_F(importing, tooOldDeflatedIsUnpackedCheckedAndRefused) {
    expectResult(import(zipped("alt.zip", {5, 7, 3}, 8)), "", "old");
    EXPECT_TRUE(exists(cache)) << "the copy was made in the store";
    EXPECT_TRUE(fs::is_empty(fsPath(cache)));
}

TEST_F(importing, badSignatureOrDigestAddsNothing) {
    const version57 v{5, 8, 0};
    bytes foreign = fixtures::signedGame(fixtures::content(4096), v, fixtures::otherKey());
    bytes damaged = gameBytes(v);
    // One flipped bit keeps the length and the signature block as they were, so only the digest
    // over the content can tell.
    damaged[1000] ^= 0x01;
    // Signed with the accepted key but under another marker text: a good signature alone does not
    // make a file a game.
    bytes launcher =
        fixtures::signedGame(fixtures::content(4096), v, fixtures::testKey(), "QUARN-LOBBY-WIN!");
    auto zipOf = [&](const bytes& b, std::uint16_t method) {
        fixtures::zipItem it;
        it.name = std::string(exe);
        it.data = b;
        it.method = method;
        return fixtures::makeZip({it}).data;
    };
    const std::pair<const char*, bytes> rows[] = {
        {"fremd.exe", foreign},
        {"kaputt.exe", damaged},
        {"starter.exe", launcher},
        {"fremd.zip", zipOf(foreign, 0)},
        {"kaputt.zip", zipOf(damaged, 0)},
        {"fremd-gepackt.zip", zipOf(foreign, 8)},
        {"kaputt-gepackt.zip", zipOf(damaged, 8)},
    };
    for (const auto& [name, b] : rows) {
        SCOPED_TRACE(name);
        expectResult(import(package(name, b)), "", "invalid");
        // Only the version folder is checked, since a package that has to be copied or unpacked
        // first may already have created the store folder.
        EXPECT_FALSE(exists(versionFolder(v)));
    }
}

TEST_F(importing, earlyRefusalsCreateNoStoreFolder) {
    // Refused by the trailer in place, or by the archive's directory: nothing is written.
    const version57 v{5, 8, 0};
    const bytes foreign = fixtures::signedGame(fixtures::content(4096), v, fixtures::otherKey());
    const bytes launcher =
        fixtures::signedGame(fixtures::content(4096), v, fixtures::testKey(), "QUARN-LOBBY-WIN!");
    fixtures::zipItem foreignEntry = gameEntry(std::string(exe), v, 0);
    foreignEntry.data = foreign;
    fixtures::zipOptions threeEnds;
    // Two copies besides the regular end record make three.
    threeEnds.endCopies = 2;
    // 1024 empty fillers, f0 to f1023, and the game make 1025 entries. The game itself is valid
    // and new enough, so the refusal comes from the archive and not from its content.
    std::vector<fixtures::zipItem> tooMany(1024);
    for (std::size_t i = 0; i < tooMany.size(); ++i)
        tooMany[i].name = std::string("f").append(std::to_string(i));
    tooMany.push_back(gameEntry(std::string(exe), v, 0));
    const std::pair<const char*, bytes> rows[] = {
        {"fremd.exe", foreign},
        {"starter.exe", launcher},
        {"fremd.zip", fixtures::makeZip({foreignEntry}).data},
        {"drei-enden.zip", fixtures::makeZip({gameEntry(std::string(exe), v, 0)}, threeEnds).data},
        {"zu-viele.zip", fixtures::makeZip(tooMany).data},
    };
    for (const auto& [name, b] : rows) {
        SCOPED_TRACE(name);
        expectResult(import(package(name, b)), "", "invalid");
        EXPECT_FALSE(exists(cache));
    }
}

// The extension chooses how a package is read, and the content is not used to correct that choice.
// Both files hold a valid 5.8.0 game.
TEST_F(importing, packageOfTheOtherKindIsInvalid) {
    const bytes zip = fixtures::makeZip({gameEntry(std::string(exe), {5, 8, 0}, 0)}).data;
    expectResult(import(package("archiv.exe", zip)), "", "invalid");
    expectResult(import(package("spiel.zip", gameBytes({5, 8, 0}))), "", "invalid");
    EXPECT_FALSE(exists(versionFolder({5, 8, 0})));
}

TEST_F(importing, damagedArchiveEntryIsInvalid) {
    // A row spoils the archive in two ways: change edits the entry before it is packed, so the
    // headers are written from the altered values, and damage edits the finished bytes. Rows that
    // need only change leave damage at its default, which does nothing.
    struct row {
        const char* name;
        std::function<void(fixtures::zipItem&)> change;
        std::function<void(fixtures::zipFile&)> damage = [](fixtures::zipFile&) {};
    };
    const row rows[] = {
        {"wrong CRC-32, stored", [](fixtures::zipItem& it) { it.crc = 1; }},
        {"wrong CRC-32, deflated",
         [](fixtures::zipItem& it) {
             it.method = 8;
             it.crc = 1;
         }},
        {"damaged deflate stream", [](fixtures::zipItem& it) { it.method = 8; },
         [](fixtures::zipFile& zf) { zf.data[zf.dataOffsets[0]] = 0xFF; }},
        {"another compression method", [](fixtures::zipItem& it) { it.method = 12; }},
        {"local header without its signature", [](fixtures::zipItem&) {},
         [](fixtures::zipFile& zf) { zf.data[zf.localHeaders[0]] = 'Q'; }},
        {"local header whose extra field runs past the end", [](fixtures::zipItem&) {},
         [](fixtures::zipFile& zf) {
             // Bytes 28 and 29 of a local header hold the extra field's length in little-endian
             // order. 0xFFFF makes it 65,535 bytes, far more than this small archive has left.
             zf.data[zf.localHeaders[0] + 28] = 0xFF;
             zf.data[zf.localHeaders[0] + 29] = 0xFF;
         }},
        {"local header of another method", [](fixtures::zipItem&) {},
         [](fixtures::zipFile& zf) { zf.data[zf.localHeaders[0] + 8] = 8; }},
        {"local header of another name length", [](fixtures::zipItem&) {},
         [](fixtures::zipFile& zf) { zf.data[zf.localHeaders[0] + 26] += 1; }},
        {"local header of another size", [](fixtures::zipItem&) {},
         [](fixtures::zipFile& zf) { zf.data[zf.localHeaders[0] + 22] ^= 0x01; }},
        // A deflate bomb: the entry declares 100,000 bytes, with their CRC-32, and inflates to
        // 4 MiB.
        {"deflate bomb",
         [](fixtures::zipItem& it) {
             it.method = 8;
             it.data = bytes(4 << 20, 0);
             it.declaredSize = 100000;
             // The checksum matches the first 100,000 inflated bytes, so a reader that stopped at
             // the declared size would find nothing wrong. The entry is caught only if output
             // beyond that size counts as an error.
             it.crc = fixtures::crc32Of(bytes(100000, 0));
         }},
        {"stored, 2^31 bytes declared",
         [](fixtures::zipItem& it) { it.declaredSize = std::uint64_t{1} << 31; }},
        {"deflated, 2^31 bytes declared",
         [](fixtures::zipItem& it) {
             it.method = 8;
             it.declaredSize = std::uint64_t{1} << 31;
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fixtures::zipItem it = gameEntry(std::string(exe), {5, 8, 0}, 0);
        // The order matters: change must run before makeZip, and damage after it, because damage
        // needs the offsets of the finished archive.
        r.change(it);
        fixtures::zipFile zf = fixtures::makeZip({it});
        r.damage(zf);
        expectResult(import(package("paket.zip", zf.data)), "", "invalid");
        EXPECT_FALSE(exists(versionFolder({5, 8, 0})));
        // Some rows are refused before the store folder is made and others after, so both are
        // accepted. The guard is needed because fs::is_empty throws for a missing path.
        if (exists(cache)) {
            EXPECT_TRUE(fs::is_empty(fsPath(cache))) << "nothing is left in the store";
        }
    }
}

TEST_F(importing, replacesADamagedFileInItsVersionFolder) {
    const version57 v{5, 8, 0};
    fs::create_directories(fsPath(versionFolder(v)));
    bytes damaged = gameBytes(v);
    damaged[2000] ^= 0x40;
    fixtures::writeFile(stored(v), damaged);
    // A damaged file does not count as installed. That is why the same version can be imported
    // below instead of being refused as "old".
    expectResult(l.act("check"), "", "locked");

    expectResult(import(plain("paket.exe", v)), "5.8.0", "imported");
    EXPECT_EQ(fixtures::readFile(stored(v)), gameBytes(v));
}

TEST_F(importing, somethingElseWhereTheVersionFolderBelongs) {
    fs::create_directories(fsPath(cache));
    fixtures::writeFile(versionFolder({5, 8, 0}), std::string_view("kein Ordner"));
    // A plain file in place of the version folder answers "invalid", while the failed rename in
    // the second half answers "storage".
    expectResult(import(plain("paket.exe", {5, 8, 0})), "", "invalid");

    // A folder where the game file belongs: the rename fails.
    fs::create_directories(fsPath(stored({5, 8, 1})));
    // The import helper also checks that the staged copy is gone after the failed rename.
    expectResult(import(plain("paket.exe", {5, 8, 1})), "", "storage");
}

TEST_F(importing, aFileWhereTheStoreFolderBelongs) {
    fixtures::writeFile(cache, std::string_view("kein Ordner"));
    expectResult(import(plain("paket.exe", {5, 8, 0})), "", "invalid");
}

// The package lies beside the data folder, not in it, so it is still readable. A missing data
// folder is a storage failure and not a fault of the package.
TEST_F(importing, dataFolderDeletedAfterStartUp) {
    fs::remove_all(fsPath(data));
    expectResult(import(plain("paket.exe", {5, 8, 0})), "", "storage");
}

// The packages folder exists and only the file is missing, which is reported as a bad package and
// not as a storage failure.
TEST_F(importing, missingPackageIsInvalid) {
    expectResult(import(os::join(packages, "weg.exe")), "", "invalid");
    expectResult(import(os::join(packages, "weg.zip")), "", "invalid");
}

TEST_F(importing, leftoverStagingFileOfAKilledLauncher) {
    fs::create_directories(fsPath(cache));
    const std::string name = ".pruefung-3141592653.part";
    const bytes game = gameBytes({5, 9, 0});
    const bytes partial(game.begin(), game.begin() + 1500);
    fixtures::writeFile(os::join(cache, name), partial);
    // The import helper compares the staging files with this set exactly, so without this entry
    // both imports below would fail their check.
    staleStaging.insert(name);
    expectResult(l.act("check"), "", "locked");

    expectResult(import(zipped("paket.zip", {5, 8, 0}, 8)), "5.8.0", "imported");
    expectResult(import(plain("paket.exe", {5, 8, 1})), "5.8.1", "imported");
    // Neither import may reuse, overwrite or delete a staging file it did not make itself.
    EXPECT_EQ(fixtures::readFile(os::join(cache, name)), partial);
}

TEST_F(importing, stageAnswersItsErrorsByIdentity) {
    // stage itself, beneath the codes: the version it stored, or which refusal.
    auto ok = l.u.stage(plain("paket.exe", {5, 8, 0}), package::minVersion);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, (version57{5, 8, 0}));
    // The second argument is the floor. It equals the version offered, 5.8.0, so stage answers
    // errPresent.
    auto present = l.u.stage(plain("paket.exe", {5, 8, 0}), {5, 8, 0});
    ASSERT_FALSE(present);
    EXPECT_EQ(present.error(), package::errPresent);
    // 5000 equal bytes carry no signature, so this is refused as unsigned whatever the floor.
    auto bad = l.u.stage(package("x.exe", bytes(5000, 1)), package::minVersion);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), package::errUnsigned);
    // These calls bypass the import helper and its check for leftovers, so the check is made here.
    EXPECT_TRUE(stagingFiles().empty());
}

} // namespace
