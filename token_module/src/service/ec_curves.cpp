/*
 * Looks up named elliptic curves and does the big-number work of checking ECDSA signatures on the
 * host. A caller passes EC parameters to get a curve's numbers into an EcGroup, parses the public
 * point and the signature into Mpi values, cuts the hash to the order's length and hands all of it
 * to verifyEcdsa. Scalar multiplication runs in Jacobian coordinates, so that inverting modulo P
 * is left to the conversion back to affine and the final affine addition. Inner helpers throw when
 * an mbedtls call fails; the multiplying and verifying entry points turn that into a return code.
 */
#include "ec_curves.h"

#include <cstring>
#include <stdexcept>

namespace tovelin {

// Rows hold name, DER object identifier in hex, field size in bits, then p, a, b, n and the base
// point's x and y. The identifier must stay in upper case with an even number of digits, since it
// is compared as text and also decoded by pairs. The numbers go through mbedtls's parser, so a
// sign or a single digit is fine there ("-03", "0"). Row order matters: the identifier ending in
// 030107 occurs twice, and a lookup gives the earlier row, "NIST P-256".
const NamedCurve namedCurveTable[kNamedCurveCount] = {
    {"NIST P-192", "06082A8648CE3D030101", 192, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF", "-03",
     "64210519E59C80E70FA7E9AB72243049FEB8DEECC146B9B1", "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831",
     "188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF1012", "07192B95FFC8DA78631011ED6B24CDD573F977A11E794811"},
    {"NIST P-224", "06052B81040021", 224, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001", "-03",
     "B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D",
     "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
     "BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34"},
    {"NIST P-256", "06082A8648CE3D030107", 256,
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF", "-03",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5"},
    {"NIST P-384", "06052B81040022", 384,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
     "-03",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973",
     "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F"},
    {"NIST P-521", "06052B81040023", 521,
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "-03",
     "51953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF073573D"
     "F883D2C34F1EF451FD46B503F00",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB"
     "5C9B8899C47AEBB6FB71E91386409",
     "C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE3348B"
     "3C1856A429BF97E7E31C2E5BD66",
     "011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD0761353"
     "C7086A272C24088BE94769FD16650"},
    {"brainpoolP160r1", "06092B2403030208010101", 160, "E95E4A5F737059DC60DFC7AD95B3D8139515620F",
     "340E7BE2A280EB74E2BE61BADA745D97E8F7C300", "1E589A8595423412134FAA2DBDEC95C8D8675E58",
     "E95E4A5F737059DC60DF5991D45029409E60FC09", "BED5AF16EA3F6A4F62938C4631EB5AF7BDBCDBC3",
     "1667CB477A1A8EC338F94741669C976316DA6321"},
    {"brainpoolP192r1", "06092B2403030208010103", 192, "C302F41D932A36CDA7A3463093D18DB78FCE476DE1A86297",
     "6A91174076B1E0E19C39C031FE8685C1CAE040E5C69A28EF", "469A28EF7C28CCA3DC721D044F4496BCCA7EF4146FBF25C9",
     "C302F41D932A36CDA7A3462F9E9E916B5BE8F1029AC4ACC1", "C0A0647EAAB6A48753B033C56CB0F0900A2F5C4853375FD6",
     "14B690866ABD5BB88B5F4828C1490002E6773FA2FA299B8F"},
    {"brainpoolP224r1", "06092B2403030208010105", 224,
     "D7C134AA264366862A18302575D1D787B09F075797DA89F57EC8C0FF",
     "68A5E62CA9CE6C1C299803A6C1530B514E182AD8B0042A59CAD29F43",
     "2580F63CCFE44138870713B1A92369E33E2135D266DBB372386C400B",
     "D7C134AA264366862A18302575D0FB98D116BC4B6DDEBCA3A5A7939F",
     "0D9029AD2C7E5CF4340823B2A87DC68C9E4CE3174C1E6EFDEE12C07D",
     "58AA56F772C0726F24C6B89E4ECDAC24354B9E99CAA3F6D3761402CD"},
    {"brainpoolP256r1", "06092B2403030208010107", 256,
     "A9FB57DBA1EEA9BC3E660A909D838D726E3BF623D52620282013481D1F6E5377",
     "7D5A0975FC2C3057EEF67530417AFFE7FB8055C126DC5C6CE94A4B44F330B5D9",
     "26DC5C6CE94A4B44F330B5D9BBD77CBF958416295CF7E1CE6BCCDC18FF8C07B6",
     "A9FB57DBA1EEA9BC3E660A909D838D718C397AA3B561A6F7901E0E82974856A7",
     "8BD2AEB9CB7E57CB2C4B482FFC81B7AFB9DE27E1E3BD23C23A4453BD9ACE3262",
     "547EF835C3DAC4FD97F8461A14611DC9C27745132DED8E545C1D54C72F046997"},
    {"brainpoolP320r1", "06092B2403030208010109", 320,
     "D35E472036BC4FB7E13C785ED201E065F98FCFA6F6F40DEF4F92B9EC7893EC28FCD412B1F1B32E27",
     "3EE30B568FBAB0F883CCEBD46D3F3BB8A2A73513F5EB79DA66190EB085FFA9F492F375A97D860EB4",
     "520883949DFDBC42D3AD198640688A6FE13F41349554B49ACC31DCCD884539816F5EB4AC8FB1F1A6",
     "D35E472036BC4FB7E13C785ED201E065F98FCFA5B68F12A32D482EC7EE8658E98691555B44C59311",
     "43BD7E9AFB53D8B85289BCC48EE5BFE6F20137D10A087EB6E7871E2A10A599C710AF8D0D39E20611",
     "14FDD05545EC1CC8AB4093247F77275E0743FFED117182EAA9C77877AAAC6AC7D35245D1692E8EE1"},
    {"brainpoolP384r1", "06092B240303020801010B", 384,
     "8CB91E82A3386D280F5D6F7E50E641DF152F7109ED5456B412B1DA197FB71123ACD3A729901D1A71874700133107EC53",
     "7BC382C63D8C150C3C72080ACE05AFA0C2BEA28E4FB22787139165EFBA91F90F8AA5814A503AD4EB04A8C7DD22CE2826",
     "04A8C7DD22CE28268B39B55416F0447C2FB77DE107DCD2A62E880EA53EEB62D57CB4390295DBC9943AB78696FA504C11",
     "8CB91E82A3386D280F5D6F7E50E641DF152F7109ED5456B31F166E6CAC0425A7CF3AB6AF6B7FC3103B883202E9046565",
     "1D1C64F068CF45FFA2A63A81B7C13F6B8847A3E77EF14FE3DB7FCAFE0CBD10E8E826E03436D646AAEF87B2E247D4AF1E",
     "8ABE1D7520F9C2A45CB1EB8E95CFD55262B70B29FEEC5864E19C054FF99129280E4646217791811142820341263C5315"},
    {"brainpoolP512r1", "06092B240303020801010D", 512,
     "AADD9DB8DBE9C48B3FD4E6AE33C9FC07CB308DB3B3C9D20ED6639CCA703308717D4D9B009BC66842AECDA12AE6A380E62881FF2"
     "F2D82C68528AA6056583A48F3",
     "7830A3318B603B89E2327145AC234CC594CBDD8D3DF91610A83441CAEA9863BC2DED5D5AA8253AA10A2EF1C98B9AC8B57F1117A"
     "72BF2C7B9E7C1AC4D77FC94CA",
     "3DF91610A83441CAEA9863BC2DED5D5AA8253AA10A2EF1C98B9AC8B57F1117A72BF2C7B9E7C1AC4D77FC94CADC083E67984050B"
     "75EBAE5DD2809BD638016F723",
     "AADD9DB8DBE9C48B3FD4E6AE33C9FC07CB308DB3B3C9D20ED6639CCA70330870553E5C414CA92619418661197FAC10471DB1D38"
     "1085DDADDB58796829CA90069",
     "81AEE4BDD82ED9645A21322E9C4C6A9385ED9F70B5D916C1B43B62EEF4D0098EFF3B1F78E2D0D48D50D1687B93B97D5F7C6D504"
     "7406A5E688B352209BCB9F822",
     "7DDE385D566332ECC0EABFA9CF7822FDF209F70024A57B1AA000C55B881F8111B2DCDE494A5F485E5BCA4BD88A2763AED1CA2B2"
     "FA8F0540678CD1E0F3AD80892"},
    {"secp112r1", "06052B81040006", 112, "DB7C2ABF62E35E668076BEAD208B", "DB7C2ABF62E35E668076BEAD2088",
     "659EF8BA043916EEDE8911702B22", "DB7C2ABF62E35E7628DFAC6561C5", "09487239995A5EE76B55F9C2F098",
     "A89CE5AF8724C0A23E0E0FF77500"},
    {"secp112r2", "06052B81040007", 112, "DB7C2ABF62E35E668076BEAD208B", "6127C24C05F38A0AAAF65C0EF02C",
     "51DEF1815DB5ED74FCC34C85D709", "36DF0AAFD8B8D7597CA10520D04B", "4BA30AB5E892B4E1649DD0928643",
     "ADCD46F5882E3747DEF36E956E97"},
    {"secp128r1", "06052B8104001C", 128, "FFFFFFFDFFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFDFFFFFFFFFFFFFFFFFFFFFFFC", "E87579C11079F43DD824993C2CEE5ED3",
     "FFFFFFFE0000000075A30D1B9038A115", "161FF7528B899B2D0C28607CA52C5B86",
     "CF5AC8395BAFEB13C02DA292DDED7A83"},
    {"secp128r2", "06052B8104001D", 128, "FFFFFFFDFFFFFFFFFFFFFFFFFFFFFFFF",
     "D6031998D1B3BBFEBF59CC9BBFF9AEE1", "5EEEFCA380D02919DC2C6558BB6D8A5D",
     "3FFFFFFF7FFFFFFFBE0024720613B5A3", "7B6AA5D85E572983E6FB32A7CDEBC140",
     "27B6916A894D3AEE7106FE805FC34B44"},
    {"secp160r1", "06052B81040008", 160, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7FFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7FFFFFFC", "1C97BEFC54BD7A8B65ACF89F81D4D4ADC565FA45",
     "0100000000000000000001F4C8F927AED3CA752257", "4A96B5688EF573284664698968C38BB913CBFC82",
     "23A628553168947D59DCC912042351377AC5FB32"},
    {"secp160r2", "06052B8104001E", 160, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFAC73",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFAC70", "B4E134D3FB59EB8BAB57274904664D5AF50388BA",
     "0100000000000000000000351EE786A818F3A1A16B", "52DCB034293A117E1F4FF11B30F7199D3144CE6D",
     "FEAFFEF2E331F296E071FA0DF9982CFEA7D43F2E"},
    {"secp160k1", "06052B81040009", 160, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFAC73", "0", "07",
     "0100000000000000000001B8FA16DFAB9ACA16B6B3", "3B4C382CE37AA192A4019E763036F4F5DD4D7EBB",
     "938CF935318FDCED6BC28286531733C3F03C4FEE"},
    {"secp192k1", "06052B8104001F", 192, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFEE37", "0", "03",
     "FFFFFFFFFFFFFFFFFFFFFFFE26F2FC170F69466A74DEFD8D", "DB4FF10EC057E9AE26B07D0280B7F4341DA5D1B1EAE06C7D",
     "9B2F2F6D9C5628A7844163D015BE86344082AA88D95E2F9D"},
    {"secp224k1", "06052B81040020", 224, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFE56D", "0",
     "05", "010000000000000000000000000001DCE8D2EC6184CAF0A971769FB1F7",
     "A1455B334DF099DF30FC28A169A467E9E47075A90F7E650EB6B7A45C",
     "7E089FED7FBA344282CAFBD6F7E319F7C0B0BD59E2CA4BDB556D61A5"},
    {"secp256k1", "06052B8104000A", 256, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F",
     "0", "07", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141",
     "79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798",
     "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8"},
    {"prime192v2", "06082A8648CE3D030102", 192, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC", "CC22D6DFB95C6B25E49C0D6364A4E5980C393AA21668D953",
     "FFFFFFFFFFFFFFFFFFFFFFFE5FB1A724DC80418648D8DD31", "EEA2BAE7E1497842F2DE7769CFE9C989C072AD696F48034A",
     "6574D11D69B6EC7A672BB82A083DF2F2B0847DE970B2DE15"},
    {"prime192v3", "06082A8648CE3D030103", 192, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC", "22123DC2395A05CAA7423DAECCC94760A7D462256BD56916",
     "FFFFFFFFFFFFFFFFFFFFFFFF7A62D031C83F4294F640EC13", "7D29778100C65A1DA1783716588DCE2B8B4AEE8E228F1896",
     "38A90F22637337334B49DCB66A6DC8F9978ACA7648A943B0"},
    {"prime239v1", "06082A8648CE3D030104", 239,
     "7FFFFFFFFFFFFFFFFFFFFFFF7FFFFFFFFFFF8000000000007FFFFFFFFFFF",
     "7FFFFFFFFFFFFFFFFFFFFFFF7FFFFFFFFFFF8000000000007FFFFFFFFFFC",
     "6B016C3BDCF18941D0D654921475CA71A9DB2FB27D1D37796185C2942C0A",
     "7FFFFFFFFFFFFFFFFFFFFFFF7FFFFF9E5E9A9F5D9071FBD1522688909D0B",
     "0FFA963CDCA8816CCC33B8642BEDF905C3D358573D3F27FBBD3B3CB9AAAF",
     "7DEBE8E4E90A5DAE6E4054CA530BA04654B36818CE226B39FCCB7B02F1AE"},
    {"prime239v2", "06082A8648CE3D030105", 239,
     "7FFFFFFFFFFFFFFFFFFFFFFF7FFFFFFFFFFF8000000000007FFFFFFFFFFF",
     "7FFFFFFFFFFFFFFFFFFFFFFF7FFFFFFFFFFF8000000000007FFFFFFFFFFC",
     "617FAB6832576CBBFED50D99F0249C3FEE58B94BA0038C7AE84C8C832F2C",
     "7FFFFFFFFFFFFFFFFFFFFFFF800000CFA7E8594377D414C03821BC582063",
     "38AF09D98727705120C921BB5E9E26296A3CDCF2F35757A0EAFD87B830E7",
     "5B0125E4DBEA0EC7206DA0FC01D9B081329FB555DE6EF460237DFF8BE4BA"},
    {"prime239v3", "06082A8648CE3D030106", 239,
     "7FFFFFFFFFFFFFFFFFFFFFFF7FFFFFFFFFFF8000000000007FFFFFFFFFFF",
     "7FFFFFFFFFFFFFFFFFFFFFFF7FFFFFFFFFFF8000000000007FFFFFFFFFFC",
     "255705FA2A306654B1F4CB03D6A750A30C250102D4988717D9BA15AB6D3E",
     "7FFFFFFFFFFFFFFFFFFFFFFF7FFFFF975DEB41B3A6057C3C432146526551",
     "6768AE8E18BB92CFCF005C949AA2C6D94853D0E660BBF854B1C9505FE95A",
     "1607E6898F390C06BC1D552BAD226F3B6FCFE48B6E818499AF18E3ED6CF3"},
    {"prime256v1", "06082A8648CE3D030107", 256,
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5"},
    {"wap_wsg_idm_ecid_wtls8", "0605672B010408", 112, "FFFFFFFFFFFFFFFFFFFFFFFFFDE7", "0", "03",
     "0100000000000001ECEA551AD837E9", "01", "02"},
    {"wap_wsg_idm_ecid_wtls9", "0605672B010409", 160, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC808F", "0", "03",
     "0100000000000000000001CDC98AE0E2DE574ABF33", "01", "02"},
    {"wap_wsg_idm_ecid_wtls12", "0605672B01040C", 224,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFE",
     "B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D",
     "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
     "BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34"},
};

namespace {

// A failure of the multi-precision library, unwound to the function that reports it.
struct MpiFailure {
  // Usually an mbedtls error, but recodeWnaf's own code travels here too when
  // multiplyJacobianPoint passes its result through ck.
  int code;
};
// Keeps the arithmetic readable by turning each nonzero result into an exception. It may be used
// only beneath a function that catches MpiFailure, as recodeWnaf, multiplyAffinePoint and
// verifyEcdsa do; otherwise the failure would leave this layer as an exception.
void ck(int rc) {
  if (rc != 0) throw MpiFailure{rc};
}

// Decodes the identifiers of the curve table; the curve's numbers go through readHex instead.
// Input must be hex digits, because nothing checks them, and a last digit without a partner is
// dropped.
std::vector<uint8_t> fromHex(const char* hex) {
  std::vector<uint8_t> out;
  // Clearing bit 0x20 folds a lower-case letter to upper case, so 'a' and 'A' both give 10. For
  // "2A" the pair becomes 2 << 4 | 10, which is 0x2A.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10; };
  // Testing hex[i] first keeps hex[i + 1] from being read beyond the terminator.
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

// Returns the mbedtls code instead of throwing, because its callers report errors by return value
// and have no catch of their own.
int readHex(Mpi& v, const char* hex) { return mbedtls_mpi_read_string(v.get(), 16, hex); }

// Field arithmetic modulo P, every result in [0, P).
class Field {
 public:
  // Keeps a reference to the group, not a copy, so the group must outlive the Field and keep its p
  // and a unchanged meanwhile.
  explicit Field(const EcGroup& g) : g_(g) {
    // A = -3 selects the cheaper doubling.
    Mpi aModP, three;
    // The table writes a = -3 either as "-03" or as the full number p - 3. Reducing modulo p first
    // gives p - 3 for both, so adding 3 yields exactly p and one comparison recognises either
    // spelling. With a = 0 the sum is 3, and the general doubling is used.
    ck(mbedtls_mpi_mod_mpi(aModP.get(), g.a.get(), g.p.get()));
    ck(mbedtls_mpi_add_int(aModP.get(), aModP.get(), 3));
    aIsMinus3_ = mbedtls_mpi_cmp_mpi(aModP.get(), g.p.get()) == 0;
    // The general doubling and the curve equation multiply by this reduced value, which keeps a
    // negative a out of the field operations.
    ck(mbedtls_mpi_mod_mpi(a_.get(), g.a.get(), g.p.get()));
  }
  const mbedtls_mpi* p() const { return g_.p.get(); }
  bool aIsMinus3() const { return aIsMinus3_; }
  const Mpi& a() const { return a_; }

  // Both operands must already lie in [0, P). Their sum is then below 2P, so a single subtraction
  // brings it back into range without a division.
  Mpi add(const Mpi& x, const Mpi& y) const {
    Mpi r;
    ck(mbedtls_mpi_add_mpi(r.get(), x.get(), y.get()));
    if (mbedtls_mpi_cmp_mpi(r.get(), p()) >= 0) ck(mbedtls_mpi_sub_mpi(r.get(), r.get(), p()));
    return r;
  }
  // For operands in [0, P) the difference is above -P, so adding P once is enough. Modulo 97, 3 -
  // 80 = -77 becomes 20.
  Mpi sub(const Mpi& x, const Mpi& y) const {
    Mpi r;
    ck(mbedtls_mpi_sub_mpi(r.get(), x.get(), y.get()));
    if (mbedtls_mpi_cmp_int(r.get(), 0) < 0) ck(mbedtls_mpi_add_mpi(r.get(), r.get(), p()));
    return r;
  }
  // Reduces after each product, so numbers never grow past twice the length of P and equal field
  // elements always have the same representation, which the comparisons in this file rely on.
  Mpi mul(const Mpi& x, const Mpi& y) const {
    Mpi r;
    ck(mbedtls_mpi_mul_mpi(r.get(), x.get(), y.get()));
    ck(mbedtls_mpi_mod_mpi(r.get(), r.get(), p()));
    return r;
  }
  // For small positive factors such as 2, 3, 4 and 8. The cast to an unsigned limb would turn a
  // negative k into a huge factor.
  Mpi mulInt(const Mpi& x, int k) const {
    Mpi r;
    ck(mbedtls_mpi_mul_int(r.get(), x.get(), static_cast<mbedtls_mpi_uint>(k)));
    ck(mbedtls_mpi_mod_mpi(r.get(), r.get(), p()));
    return r;
  }
  Mpi sqr(const Mpi& x) const { return mul(x, x); }
  // By far the costliest field operation, which is why points stay in Jacobian form during a
  // multiplication. Zero has no inverse: mbedtls reports an error and ck throws, so callers rule
  // out zero beforehand.
  Mpi inv(const Mpi& x) const {
    Mpi r;
    ck(mbedtls_mpi_inv_mod(r.get(), x.get(), p()));
    return r;
  }

 private:
  const EcGroup& g_;
  Mpi a_;
  bool aIsMinus3_ = false;
};

bool isZero(const Mpi& v) { return mbedtls_mpi_cmp_int(v.get(), 0) == 0; }
bool isOne(const Mpi& v) { return mbedtls_mpi_cmp_int(v.get(), 1) == 0; }
bool equal(const Mpi& a, const Mpi& b) { return mbedtls_mpi_cmp_mpi(a.get(), b.get()) == 0; }
Mpi number(int v) {
  Mpi r;
  ck(mbedtls_mpi_lset(r.get(), v));
  return r;
}

// (X/Z^2, Y/Z^3); Z = 0 is the point at infinity.
struct JacobianPoint {
  Mpi x, y, z;
  bool atInfinity() const { return isZero(z); }
};

// Only z = 0 marks infinity; x and y are set to 1 merely to hold definite values.
JacobianPoint infinityPoint() {
  JacobianPoint r;
  r.x = number(1);
  r.y = number(1);
  r.z = number(0);
  return r;
}

// With z = 1 the coordinates carry over unchanged, and the isOne shortcuts in addition and
// conversion can skip multiplications.
JacobianPoint affineToJacobian(const AffinePoint& a) {
  if (a.infinity) return infinityPoint();
  JacobianPoint r;
  r.x = a.x;
  r.y = a.y;
  r.z = number(1);
  return r;
}

// Divides x by z^2 and y by z^3 using a single inversion. Modulo 97, (74, 14, 12) has 1/12 = 89,
// 1/z^2 = 64 and 1/z^3 = 70, which gives the affine point (80, 10).
AffinePoint jacobianToAffine(const Field& f, const JacobianPoint& j) {
  AffinePoint r;
  // Must come before the inversion, as z = 0 cannot be inverted.
  if (j.atInfinity()) return r;
  r.infinity = false;
  if (isOne(j.z)) {
    r.x = j.x;
    r.y = j.y;
    return r;
  }
  Mpi zi = f.inv(j.z), zi2 = f.sqr(zi);
  r.x = f.mul(j.x, zi2);
  r.y = f.mul(j.y, f.mul(zi2, zi));
  return r;
}

// Adds without any inversion by folding the denominators into the result's z. Infinity is the
// neutral element, so either operand at infinity returns the other one; the multiplication depends
// on this for its first nonzero digit, when the accumulator is still at infinity.
JacobianPoint addJacobianPoints(const Field& f, const JacobianPoint& p1, const JacobianPoint& p2) {
  if (p1.atInfinity()) return p2;
  if (p2.atInfinity()) return p1;
  JacobianPoint r;
  // With equal z both points already share a denominator, so the cross-scaling further down is
  // unnecessary. Comparing the numbers is enough because field values are kept fully reduced.
  if (equal(p1.z, p2.z)) {
    Mpi dx = f.sub(p2.x, p1.x);
    if (isZero(dx)) return infinityPoint();
    // e and ff are the two x values scaled by dx^2. Their difference is dx^3, which is why ff - e
    // can serve in the y formula without another multiplication.
    Mpi d = f.sqr(dx), e = f.mul(p1.x, d), ff = f.mul(p2.x, d);
    Mpi dy = f.sub(p2.y, p1.y);
    r.x = f.sub(f.sqr(dy), f.add(e, ff));
    r.y = f.sub(f.mul(dy, f.sub(e, r.x)), f.mul(p1.y, f.sub(ff, e)));
    // The new z takes in the factor dx that the chord's slope dy/dx would otherwise have needed as
    // an inverse.
    r.z = isOne(p1.z) ? dx : f.mul(p1.z, dx);
    return r;
  }
  // Brings both points to the common denominator z1 * z2: x1 is scaled by z2^2 and y1 by z2^3, and
  // the other point the same way with z1. A point whose partner has z = 1 needs no scaling and
  // keeps the values copied here.
  Mpi u1 = p1.x, s1 = p1.y, u2 = p2.x, s2 = p2.y;
  if (!isOne(p2.z)) {
    Mpi z2 = f.sqr(p2.z);
    u1 = f.mul(p1.x, z2);
    s1 = f.mul(p1.y, f.mul(z2, p2.z));
  }
  if (!isOne(p1.z)) {
    Mpi z1 = f.sqr(p1.z);
    u2 = f.mul(p2.x, z1);
    s2 = f.mul(p2.y, f.mul(z1, p1.z));
  }
  Mpi h = f.sub(u1, u2);
  if (isZero(h)) return infinityPoint();
  // rr / h is the slope of the chord over the common denominator. The powers of h are computed
  // once, since both x and y use them.
  Mpi rr = f.sub(s1, s2), h2 = f.sqr(h), h3 = f.mul(h2, h), u2h2 = f.mul(u2, h2);
  r.x = f.sub(f.sub(f.sqr(rr), h3), f.mulInt(u2h2, 2));
  r.y = f.sub(f.mul(rr, f.sub(u2h2, r.x)), f.mul(s2, h3));
  // z has to include h as well as z1 and z2, because x and y above are scaled by h^2 and h^3.
  r.z = f.mul(f.mul(p1.z, p2.z), h);
  return r;
}

// Mirrors the point by replacing y with P - y; a y of 0 stays 0. This makes subtraction nearly
// free, so the multiplication's table needs positive multiples only.
JacobianPoint negate(const Field& f, const JacobianPoint& p) {
  JacobianPoint r = p;
  r.y = f.sub(number(0), p.y);
  return r;
}

// Tangent formula without inversion. On y^2 = x^3 + 2x + 3 modulo 97, the point (3, 6, 1) gives m
// = 29 and s = 44, hence (74, 14, 12), which is (80, 10) in affine form.
JacobianPoint doubleJacobianPoint(const Field& f, const JacobianPoint& p) {
  // A point with y = 0 has a vertical tangent, so its double is infinity.
  if (p.atInfinity() || isZero(p.y)) return infinityPoint();
  Mpi m;
  if (f.aIsMinus3()) {
    Mpi z2 = f.sqr(p.z);
    // For a = -3 the term 3x^2 + a*z^4 factors into 3(x - z^2)(x + z^2), which replaces several
    // squarings by one product.
    m = f.mulInt(f.mul(f.sub(p.x, z2), f.add(p.x, z2)), 3);
  } else {
    Mpi z4 = f.sqr(f.sqr(p.z));
    m = f.add(f.mulInt(f.sqr(p.x), 3), f.mul(f.a(), z4));
  }
  Mpi y2 = f.sqr(p.y);
  Mpi s = f.mulInt(f.mul(p.x, y2), 4);
  JacobianPoint r;
  r.x = f.sub(f.sqr(m), f.mulInt(s, 2));
  r.y = f.sub(f.mul(m, f.sub(s, r.x)), f.mulInt(f.sqr(y2), 8));
  r.z = f.mulInt(f.mul(p.y, p.z), 2);
  return r;
}

// Windowed double-and-add over signed digits, highest digit first. A k of zero gives no digits and
// therefore infinity. The running time depends on k, as additions happen only at nonzero digits.
JacobianPoint multiplyJacobianPoint(const Field& f, const Mpi& k, const JacobianPoint& p) {
  // A wider window means fewer additions but a bigger table: width 5 stores 8 points and width 6
  // stores 16, which pays off only for longer scalars such as those of the 521-bit curve.
  const int w = mbedtls_mpi_bitlen(k.get()) <= 256 ? 5 : 6;
  std::vector<int> digits;
  ck(recodeWnaf(k, w, digits));
  // P, 3P, 5P, ...
  std::vector<JacobianPoint> table(size_t{1} << (w - 2));
  // Only odd multiples are stored because nonzero digits are always odd. Each entry is the one
  // before plus 2P, so table[i] holds (2i + 1)P.
  table[0] = p;
  JacobianPoint twice = doubleJacobianPoint(f, p);
  for (size_t i = 1; i < table.size(); ++i) table[i] = addJacobianPoints(f, table[i - 1], twice);
  JacobianPoint acc = infinityPoint();
  // Digits are stored lowest first, so the loop counts down. The test i-- > 0 lets the unsigned
  // index finish with 0 without wrapping.
  for (size_t i = digits.size(); i-- > 0;) {
    acc = doubleJacobianPoint(f, acc);
    const int d = digits[i];
    // Halving an odd digit gives its table index: 7 / 2 = 3 selects 7P. For -5 the index is 2, and
    // 5P is added with its sign flipped. Width 5 limits digits to -15 through 15, so the index
    // never exceeds 7.
    if (d > 0) acc = addJacobianPoints(f, acc, table[static_cast<size_t>(d / 2)]);
    if (d < 0) acc = addJacobianPoints(f, acc, negate(f, table[static_cast<size_t>(-d / 2)]));
  }
  return acc;
}

// Chord addition with one inversion, used once at the end of a verification. Modulo 97 on y^2 =
// x^3 + 2x + 3, adding (3, 6) and (80, 10) gives slope 58 and the result (80, 87).
AffinePoint addAffinePoints(const Field& f, const AffinePoint& a, const AffinePoint& b) {
  if (a.infinity) return b;
  if (b.infinity) return a;
  AffinePoint r;
  Mpi dx = f.sub(a.x, b.x);
  if (isZero(dx)) return r;
  Mpi lambda = f.mul(f.sub(a.y, b.y), f.inv(dx));
  r.infinity = false;
  r.x = f.sub(f.sub(f.sqr(lambda), a.x), b.x);
  r.y = f.sub(f.mul(lambda, f.sub(a.x, r.x)), a.y);
  return r;
}

// Tests y^2 = x^3 + ax + b for a public key before any arithmetic uses it. Infinity is refused,
// since it cannot be a key.
bool onCurve(const Field& f, const EcGroup& g, const AffinePoint& q) {
  if (q.infinity) return false;
  // The range test has to precede the equation: the field helpers expect reduced input, and x + P
  // would otherwise satisfy the equation as a second spelling of x.
  for (const Mpi* c : {&q.x, &q.y})
    if (mbedtls_mpi_cmp_int(c->get(), 0) < 0 || mbedtls_mpi_cmp_mpi(c->get(), g.p.get()) >= 0) return false;
  // Adding zero passes b through the same reduction as the other terms.
  Mpi rhs = f.add(f.add(f.mul(f.sqr(q.x), q.x), f.mul(f.a(), q.x)), f.add(g.b, number(0)));
  return equal(f.sqr(q.y), rhs);
}

// Accepts 1 through n - 1. Excluding 0 matters because s is inverted modulo n next.
bool inOrderRange(const Mpi& v, const Mpi& n) {
  return mbedtls_mpi_cmp_int(v.get(), 1) >= 0 && mbedtls_mpi_cmp_mpi(v.get(), n.get()) < 0;
}

}  // namespace

Mpi::Mpi(const Mpi& o) {
  // mbedtls reads the target's fields when it copies, so they must be initialised first.
  mbedtls_mpi_init(&v_);
  if (mbedtls_mpi_copy(&v_, &o.v_) != 0) throw std::bad_alloc();
}

// A failed copy throws bad_alloc, not MpiFailure, which is why the entry points that calculate
// catch both.
Mpi& Mpi::operator=(const Mpi& o) {
  if (this != &o && mbedtls_mpi_copy(&v_, &o.v_) != 0) throw std::bad_alloc();
  return *this;
}

// Accepts the identifier in two forms: its hex text, which must match in full and in upper case,
// or its DER bytes, which may be followed by more data. Returns a pointer into the static table,
// so it stays valid and must not be freed; null means empty input or an unknown curve.
const NamedCurve* findNamedCurve(const uint8_t* params, size_t length) {
  if (!params || length == 0) return nullptr;
  for (const NamedCurve& c : namedCurveTable) {
    const size_t textLength = std::strlen(c.oidHex);
    if (length == textLength && std::memcmp(params, c.oidHex, length) == 0) return &c;
    const std::vector<uint8_t> der = fromHex(c.oidHex);
    if (length >= der.size() && std::memcmp(params, der.data(), der.size()) == 0) return &c;
  }
  return nullptr;
}

// Measures the order n, which can differ from the field size: secp160r1 has a 160-bit field but a
// 161-bit order. Returns 1 for an unknown curve, and *bits is written only on success.
int findCurveOrderBits(const uint8_t* params, size_t length, int* bits) {
  const NamedCurve* c = findNamedCurve(params, length);
  if (!c) return 1;
  Mpi n;
  if (int rc = readHex(n, c->n)) return rc;
  *bits = static_cast<int>(mbedtls_mpi_bitlen(n.get()));
  return 0;
}

// Returns 1 for an unknown curve, leaving the group untouched. fieldBits may be null.
int loadNamedCurve(const uint8_t* params, size_t length, EcGroup& group, int* fieldBits) {
  const NamedCurve* c = findNamedCurve(params, length);
  if (!c) return 1;
  // Stops at the first number that cannot be read. Those before it have been overwritten by then,
  // so after a failure the group must not be used.
  for (auto [v, hex] : {std::pair<Mpi*, const char*>{&group.p, c->p},
                        {&group.a, c->a},
                        {&group.b, c->b},
                        {&group.n, c->n},
                        {&group.g.x, c->gx},
                        {&group.g.y, c->gy}})
    if (int rc = readHex(*v, hex)) return rc;
  group.g.infinity = false;
  // Points to the table's string; the group does not own it.
  group.name = c->name;
  if (fieldBits) *fieldBits = c->fieldBits;
  return 0;
}

// Keeps the leftmost bytes, which are the ones ECDSA uses. The caller provides room in out for the
// kept bytes and a valid outLength. Returns 1 for a null buffer or an empty hash.
int truncateHashToOrder(uint8_t* out, size_t* outLength, const uint8_t* hash, size_t hashLength, int bits) {
  if (!out || !hash || hashLength == 0) return 1;
  // Rounds up to whole bytes: an order of 161 bits keeps 21 bytes of a 32-byte hash, while a
  // 20-byte hash is kept whole by the limit on the next line.
  size_t keep = (static_cast<size_t>(bits) + 7) / 8;
  if (keep > hashLength) keep = hashLength;
  std::memcpy(out, hash, keep);
  *outLength = keep;
  return 0;
}

// Unwraps a DER OCTET STRING that holds an uncompressed point. It checks form only; whether the
// coordinates are in range and on the curve is decided later by onCurve. Each failure gives 2, and
// x and y are meaningful only after a 0.
int readEcPoint(Mpi& x, Mpi& y, const uint8_t* value, size_t length) {
  if (!value || length < 2 || value[0] != 0x04) return 2;
  size_t at, content;
  // Lengths below 0x80 take one byte: a 256-bit point is 04 41 04 X Y, with 0x41 = 65 content
  // bytes. A 521-bit point has 133 content bytes and needs the 81 85 form. Longer encodings are
  // refused.
  if (value[1] < 0x80) {
    content = value[1];
    at = 2;
  } else if (value[1] == 0x81 && length >= 3) {
    content = value[2];
    at = 3;
  } else {
    return 2;
  }
  // The content is 04 || X || Y, X and Y of one length, and fills the value exactly.
  if (content != length - at || content < 3 || content % 2 == 0 || value[at] != 0x04) return 2;
  // Leaves out the 04 marker: 65 content bytes give 32 for each coordinate.
  const size_t half = (content - 1) / 2;
  if (mbedtls_mpi_read_binary(x.get(), value + at + 1, half) != 0 ||
      mbedtls_mpi_read_binary(y.get(), value + at + 1 + half, half) != 0)
    return 2;
  return 0;
}

// The signature is r followed by s, big-endian and equally long, so 64 bytes split into 32 and 32.
// Values are not judged here; verifyEcdsa rejects any outside 1 to n - 1.
int readEcdsaSignature(Mpi& r, Mpi& s, const uint8_t* signature, size_t length) {
  const size_t half = length / 2;
  if (int rc = mbedtls_mpi_read_binary(r.get(), signature, half)) return rc;
  return mbedtls_mpi_read_binary(s.get(), signature + half, half);
}

// Rewrites k as signed digits, lowest first, each zero or odd and smaller in size than 2^(w-1).
// With w = 5, 29 becomes -3, 0, 0, 0, 0, 1, meaning 32 - 3. Width 1 is refused with 2, and width 0
// is taken as 2.
int recodeWnaf(const Mpi& k, int w, std::vector<int>& digits) {
  if (w == 1) return 2;
  if (w == 0) w = 2;
  digits.clear();
  try {
    Mpi v = k;
    const int modulus = 1 << w, half = modulus / 2;
    while (mbedtls_mpi_cmp_int(v.get(), 1) >= 0) {
      int d = 0;
      if (mbedtls_mpi_get_bit(v.get(), 0)) {
        mbedtls_mpi_uint low = 0;
        ck(mbedtls_mpi_mod_int(&low, v.get(), modulus));
        d = static_cast<int>(low);
        // Taking the remainder of smaller size, possibly negative, makes v divisible by 2^w once
        // the digit is removed. At least w - 1 zero digits follow, and that is what saves
        // additions: for 29 the remainder 29 becomes -3 and v becomes 32.
        if (d >= half) d -= modulus;
        if (d > 0)
          ck(mbedtls_mpi_sub_int(v.get(), v.get(), d));
        else
          ck(mbedtls_mpi_add_int(v.get(), v.get(), -d));
      }
      digits.push_back(d);
      ck(mbedtls_mpi_shift_r(v.get(), 1));
    }
  } catch (const MpiFailure& e) {
    return e.code;
  }
  return 0;
}

// out is assigned only after the whole calculation succeeds, so a failure leaves it as it was.
// Running out of memory gives 1; other failures give the code carried by the exception.
int multiplyAffinePoint(const EcGroup& group, const Mpi& k, const AffinePoint& point, AffinePoint& out) {
  try {
    Field f(group);
    out = jacobianToAffine(f, multiplyJacobianPoint(f, k, affineToJacobian(point)));
  } catch (const MpiFailure& e) {
    return e.code;
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

// Returns 0 for a matching signature. e is the hash as a number and need not be below n, because
// u1 is reduced. Any nonzero value, including mbedtls errors and 1 for lack of memory, must be
// treated as not verified.
int verifyEcdsa(const Mpi& r, const Mpi& s, const EcGroup& group, const AffinePoint& q, const Mpi& e) {
  // Comes first because it is cheap and guarantees that s is not zero before it is inverted.
  if (!inOrderRange(r, group.n) || !inOrderRange(s, group.n)) return kEcSignatureMismatch;
  try {
    Field f(group);
    if (!onCurve(f, group, q)) return kEcKeyNotOnCurve;
    Mpi w, u1, u2;
    // w is 1/s modulo n. With u1 = e*w and u2 = r*w, the point u1*G + u2*Q must have an x
    // coordinate equal to r modulo n if the signature matches.
    if (int rc = mbedtls_mpi_inv_mod(w.get(), s.get(), group.n.get())) return rc;
    ck(mbedtls_mpi_mul_mpi(u1.get(), e.get(), w.get()));
    ck(mbedtls_mpi_mod_mpi(u1.get(), u1.get(), group.n.get()));
    ck(mbedtls_mpi_mul_mpi(u2.get(), r.get(), w.get()));
    ck(mbedtls_mpi_mod_mpi(u2.get(), u2.get(), group.n.get()));
    AffinePoint a = jacobianToAffine(f, multiplyJacobianPoint(f, u1, affineToJacobian(group.g)));
    AffinePoint b = jacobianToAffine(f, multiplyJacobianPoint(f, u2, affineToJacobian(q)));
    AffinePoint sum = addAffinePoints(f, a, b);
    // Infinity has no x coordinate to compare with r.
    if (sum.infinity) return kEcPointAtInfinity;
    Mpi v;
    // x was reduced modulo P, whereas r lies below n, so x must be reduced modulo n too. Without
    // this, a valid signature whose x is n or more would be refused.
    ck(mbedtls_mpi_mod_mpi(v.get(), sum.x.get(), group.n.get()));
    return equal(v, r) ? 0 : kEcSignatureMismatch;
  } catch (const MpiFailure& e) {
    return e.code;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

}  // namespace tovelin
