/*
 * Converts between rows of pellix_device and device objects over one shared database handle.
 * Loading runs a query, passes the row to ScanDevice and ends in Initialize, which attaches a
 * SQLStore bound to the device's address. NewDevice makes an object with keys but no address and
 * no stores; once pairing has filled in its identity, PutDevice writes the row and attaches the
 * stores. The devices made here share the container's LID map and logger, and hold a shared
 * pointer back to the container.
 */
#include "pellix/store/sqlstore/container.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "pellix/store/sqlstore/lid_map.h"
#include "pellix/store/sqlstore/sql_store.h"
#include "pellix/store/sqlstore/sql.h"
#include "pellix/store/sqlstore/upgrades.h"

namespace pellix::sqlstore {
namespace {

using base::sqlite::Row;

// ScanDevice reads these columns by index 0 to 18 and PutDevice binds them as $1 to $19, both in
// this order. A new column has to be added in all of these places together.
const std::string kDeviceColumns =
    "jid, lid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, signed_pre_key_sig, "
    "adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig, platform, business_name, push_name, "
    "facebook_uuid, lid_migration_ts, companion_meta_nonce";

// Built from kDeviceColumns during start-up, which works because globals of one source file are
// initialized from top to bottom. Keep the definitions in this order.
const std::string kGetAllDevices = "SELECT " + kDeviceColumns + " FROM pellix_device";
const std::string kGetDevice = Q(kGetAllDevices + " WHERE jid=$1");
// On conflict only the listed columns are rewritten. The keys, the registration id, the ADV data
// and facebook_uuid stay as the first save wrote them, whatever the device object holds later.
const std::string kInsertDevice = Q(
    "INSERT INTO pellix_device (" + kDeviceColumns +
    ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19) "
    "ON CONFLICT (jid) DO UPDATE SET lid=excluded.lid, platform=excluded.platform, "
    "business_name=excluded.business_name, push_name=excluded.push_name, "
    "lid_migration_ts=excluded.lid_migration_ts, companion_meta_nonce=excluded.companion_meta_nonce");
const std::string kDeleteDevice = Q("DELETE FROM pellix_device WHERE jid=$1");

// A key column of exactly N bytes.
template <size_t N>
base::Result<std::array<uint8_t, N>> Fixed(const base::sqlite::Blob& blob) {
  // The check must precede the copy: a longer blob would run past the end of the array, and a
  // shorter one would leave zeros at the end of a key.
  if (blob.size() != N) return base::Fail(ErrInvalidLength);
  std::array<uint8_t, N> out{};
  std::copy(blob.begin(), blob.end(), out.begin());
  return out;
}

std::string Raw(const keys::Key32& key) { return std::string(key.begin(), key.end()); }

// The generator is one shared static and is not made for concurrent use, hence the mutex. The
// shift keeps the upper half of each 64-bit draw, which fills a uint32_t exactly.
uint32_t RandomRegistrationID() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<uint32_t>(gen() >> 32);
}

}  // namespace

base::Result<std::shared_ptr<Container>> Container::NewWithDB(std::shared_ptr<base::sqlite::Database> db,
                                                              std::string_view dialect, log::LoggerPtr logger) {
  std::string lower(dialect);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Recognised separately so that the caller reads "unsupported" and not "unknown". Both messages
  // quote the dialect as it was given, not the lowered copy.
  if (lower.starts_with("postgres") || lower == "pgx") {
    return base::Fail(base::Error::New(fmt::format("unsupported dialect '{}'", dialect)));
  }
  if (!lower.starts_with("sqlite") && !lower.starts_with("litestream")) {
    return base::Fail(base::Error::New(fmt::format("unknown dialect '{}'", dialect)));
  }
  // The constructor is private, which rules out std::make_shared. The object still has to be owned
  // by a shared_ptr, because NewDevice, ScanDevice and Initialize call shared_from_this.
  return std::shared_ptr<Container>(new Container(std::move(db), std::move(logger)));
}

// Members are initialized in the order the class declares them: db_, log_, lid_map_. The map
// therefore gets the finished db_ and log_, not the parameters that were moved from.
Container::Container(std::shared_ptr<base::sqlite::Database> db, log::LoggerPtr logger)
    : db_(std::move(db)), log_(logger ? std::move(logger) : log::Noop()), lid_map_(std::make_shared<CachedLIDMap>(db_, log_)) {}

base::Status Container::Upgrade(const base::Context& ctx) { return sqlstore::Upgrade(*db_, ctx); }

// Works in three steps: read each column, check for errors and lengths, then fill the device. A
// failure returns no device at all, so callers never see a half-loaded one.
base::Result<std::shared_ptr<store::Device>> Container::ScanDevice(const Row& row) {
  auto fail = [](const base::Error& e) { return base::Fail(base::Error::Wrap("failed to scan session", e)); };
  auto device = std::make_shared<store::Device>(shared_from_this(), lid_map_, log_);

  auto jid_text = row.GetText(0);
  if (!jid_text) return fail(jid_text.error());
  types::JID id;
  if (auto s = id.Scan(row.At(0)); !s) return fail(s.error());
  types::JID lid;
  if (auto s = lid.Scan(row.At(1)); !s) return fail(s.error());
  auto reg = row.GetInt64(2);
  if (!reg) return fail(reg.error());
  auto noise = row.GetBlob(3);
  auto identity = row.GetBlob(4);
  auto spk = row.GetBlob(5);
  auto spk_id = row.GetInt64(6);
  auto spk_sig = row.GetBlob(7);
  auto adv_key = row.GetBlob(8);
  auto adv_details = row.GetBlob(9);
  auto adv_account_sig = row.GetBlob(10);
  auto adv_account_sig_key = row.GetBlob(11);
  auto adv_device_sig = row.GetBlob(12);
  auto platform = row.GetText(13);
  auto business = row.GetText(14);
  auto push = row.GetText(15);
  auto fb_uuid = row.GetNullText(16);
  auto lid_ts = row.GetInt64(17);
  auto nonce = row.GetText(18);
  // Successful reads contribute a null pointer, so the first failure in column order is the one
  // reported. The dereferences below rely on this loop having returned for a failed read.
  for (const base::Error* e :
       {noise ? nullptr : &noise.error(), identity ? nullptr : &identity.error(), spk ? nullptr : &spk.error(),
        spk_id ? nullptr : &spk_id.error(), spk_sig ? nullptr : &spk_sig.error(), adv_key ? nullptr : &adv_key.error(),
        adv_details ? nullptr : &adv_details.error(), adv_account_sig ? nullptr : &adv_account_sig.error(),
        adv_account_sig_key ? nullptr : &adv_account_sig_key.error(),
        adv_device_sig ? nullptr : &adv_device_sig.error(), platform ? nullptr : &platform.error(),
        business ? nullptr : &business.error(), push ? nullptr : &push.error(), fb_uuid ? nullptr : &fb_uuid.error(),
        lid_ts ? nullptr : &lid_ts.error(), nonce ? nullptr : &nonce.error()}) {
    if (e) return fail(*e);
  }

  // Three private keys of 32 bytes and a signature of 64. A wrong length comes back as plain
  // ErrInvalidLength, without the "failed to scan session" wrapping.
  auto noise_priv = Fixed<32>(*noise);
  auto identity_priv = Fixed<32>(*identity);
  auto spk_priv = Fixed<32>(*spk);
  auto sig = Fixed<64>(*spk_sig);
  if (!noise_priv || !identity_priv || !spk_priv || !sig) return base::Fail(ErrInvalidLength);

  // Only private halves are stored; the public halves are derived again here.
  device->NoiseKey = keys::NewKeyPairFromPrivateKey(*noise_priv);
  device->IdentityKey = keys::NewKeyPairFromPrivateKey(*identity_priv);
  // The cast assigns just the key pair part of the signed pre-key. Its id and signature come from
  // columns of their own and are set next.
  static_cast<keys::KeyPair&>(device->SignedPreKey) = keys::NewKeyPairFromPrivateKey(*spk_priv);
  device->SignedPreKey.KeyID = static_cast<uint32_t>(*spk_id);
  device->SignedPreKey.Signature = *sig;
  device->RegistrationID = static_cast<uint32_t>(*reg);
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details(pellix::ToString(*adv_details));
  account->set_accountsignature(pellix::ToString(*adv_account_sig));
  account->set_accountsignaturekey(pellix::ToString(*adv_account_sig_key));
  account->set_devicesignature(pellix::ToString(*adv_device_sig));
  store::DeviceIdentity loaded;
  loaded.AdvSecretKey = *adv_key;
  loaded.Account = std::move(account);
  loaded.Platform = *platform;
  loaded.BusinessName = *business;
  loaded.PushName = *push;
  loaded.LIDMigrationTimestamp = *lid_ts;
  loaded.CompanionMetaNonce = *nonce;
  // NULL means that no UUID was stored and leaves the default in place, while text that does not
  // parse fails the whole load.
  if (*fb_uuid) {
    auto parsed = base::Uuid::Parse(**fb_uuid);
    if (!parsed) return fail(parsed.error());
    loaded.FacebookUUID = *parsed;
  }
  loaded.ID = id;
  loaded.LID = lid;
  // The identity is assembled in a local object and put in place with a single update, so it is
  // never set field by field.
  device->UpdateIdentity([&](store::DeviceIdentity& identity) { identity = std::move(loaded); });
  // Has to follow the identity update, because Initialize takes the device's address from it.
  Initialize(*device);
  return device;
}

// The address is turned into text once, here, and becomes the owner key of the store. The device
// must therefore have its final address before this call.
void Container::Initialize(store::Device& device) {
  device.SetAllStores(std::make_shared<SQLStore>(shared_from_this(), device.GetJID().String()));
}

// One row that ScanDevice refuses fails the whole list; the devices already loaded are discarded.
base::Result<std::vector<std::shared_ptr<store::Device>>> Container::GetAllDevices(const base::Context& ctx) {
  auto rows = db_->ForContext(ctx).Query(ctx, kGetAllDevices);
  if (!rows) return base::Fail(rows.error());
  std::vector<std::shared_ptr<store::Device>> devices;
  for (const Row& row : *rows) {
    auto device = ScanDevice(row);
    if (!device) return base::Fail(device.error());
    devices.push_back(std::move(*device));
  }
  return devices;
}

// Loads all devices and keeps the front one, so an unreadable row elsewhere in the table makes
// this fail as well.
base::Result<std::shared_ptr<store::Device>> Container::GetFirstDevice(const base::Context& ctx) {
  auto devices = GetAllDevices(ctx);
  if (!devices) return base::Fail(devices.error());
  if (devices->empty()) return NewDevice();
  return devices->front();
}

base::Result<std::shared_ptr<store::Device>> Container::GetDevice(const base::Context& ctx, const types::JID& jid) {
  auto row = db_->ForContext(ctx).QueryRow(ctx, kGetDevice, jid.String());
  if (!row) {
    // A missing row is a success holding a null pointer. Callers have to test the result for an
    // error and then the pointer for null.
    if (row.error().Is(base::sqlite::kNoRows)) return std::shared_ptr<store::Device>();
    return base::Fail(row.error());
  }
  return ScanDevice(*row);
}

// The result has no address and no stores yet. It gets its stores when PutDevice is called after
// an address has been set.
std::shared_ptr<store::Device> Container::NewDevice() {
  auto device = std::make_shared<store::Device>(shared_from_this(), lid_map_, log_);
  device->NoiseKey = keys::NewKeyPair();
  device->IdentityKey = keys::NewKeyPair();
  device->RegistrationID = RandomRegistrationID();
  device->UpdateIdentity([](store::DeviceIdentity& identity) { identity.AdvSecretKey = RandomBytes(32); });
  // The identity key signs the pre-key, so it must have been generated before this line.
  device->SignedPreKey = device->IdentityKey.CreateSignedPreKey(1);
  return device;
}

base::Status Container::PutDevice(const base::Context& ctx, store::Device& device) {
  // One snapshot for the whole row, so a concurrent change is either all in it or not at all.
  const std::shared_ptr<const store::DeviceIdentity> identity = device.Identity();
  // Returns at once instead of going on to Initialize, which cannot bind a store without an
  // address.
  if (!identity->ID) return base::Fail(ErrDeviceIDMustBeSet);
  base::Status result = base::Ok();
  if (!identity->Account) {
    // Pairing sets the account identity before the first save; without it the row cannot hold its keys.
    result = base::Fail(base::Error::New("device account identity must be known before saving"));
  } else {
    const auto& account = *identity->Account;
    const auto& sig = device.SignedPreKey.Signature;
    base::sqlite::Value fb_uuid = std::monostate{};
    // An all-zero UUID stands for "none" and is bound as NULL, which ScanDevice turns back into
    // the default.
    if (identity->FacebookUUID.Bytes() != std::array<uint8_t, 16>{}) fb_uuid = identity->FacebookUUID.String();
    // The arguments follow kDeviceColumns one by one. Of each key pair only the private half is
    // bound.
    auto written = db_->ForContext(ctx).Exec(
        ctx, kInsertDevice, identity->ID->String(), identity->LID.Value(), device.RegistrationID,
        AsBytes(Raw(device.NoiseKey.Priv)), AsBytes(Raw(device.IdentityKey.Priv)),
        AsBytes(Raw(device.SignedPreKey.Priv)), device.SignedPreKey.KeyID,
        sig ? Bytes(sig->begin(), sig->end()) : Bytes{}, identity->AdvSecretKey, AsBytes(account.details()),
        AsBytes(account.accountsignature()), AsBytes(account.accountsignaturekey()),
        AsBytes(account.devicesignature()), identity->Platform, identity->BusinessName, identity->PushName, fb_uuid,
        identity->LIDMigrationTimestamp, identity->CompanionMetaNonce);
    if (!written) result = base::Fail(written.error());
  }
  // Runs after a failed save as well, which is why the outcome is kept in result and not returned
  // early. A device that already has its stores keeps them.
  if (!device.Initialized) Initialize(device);
  return result;
}

// The statement names only the device row; rows of dependent tables go through the schema's
// cascades. Deleting an address that has no row is not an error.
base::Status Container::DeleteDevice(const base::Context& ctx, store::Device& device) {
  const std::optional<types::JID> id = device.GetID();
  if (!id) return base::Fail(ErrDeviceIDMustBeSet);
  auto deleted = db_->ForContext(ctx).Exec(ctx, kDeleteDevice, id->String());
  if (!deleted) return base::Fail(deleted.error());
  return base::Ok();
}

base::Status Container::Close() {
  // NewWithDB accepts a null handle, and closing such a container does nothing.
  if (!db_) return base::Ok();
  return db_->Close();
}

}  // namespace pellix::sqlstore
