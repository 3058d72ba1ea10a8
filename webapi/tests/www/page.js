"use strict";
// Query: api (the program's base URL), module (a PKCS#11 module to bind first), text, auto=1 (list,
// sign and report without a click).
const params = new URLSearchParams(location.search);
const apiField = document.getElementById("api");
const moduleField = document.getElementById("module");
const textField = document.getElementById("text");
const out = document.getElementById("out");
apiField.value = params.get("api") || "http://127.0.0.1:58185";
moduleField.value = params.get("module") || "";
if (params.has("text")) textField.value = params.get("text");

const lines = [];
function show(line) {
  lines.push(line);
  out.textContent = lines.join("\n");
}

async function call(method, body) {
  const base = apiField.value.replace(/\/+$/, "");
  const reply = await fetch(base + "/MirabexWebAPI/" + method, {method: "POST", body: JSON.stringify(body || {})});
  const j = await reply.json();
  if (j.tq_opErrorCode !== 0) {
    const e = new Error(method + ": " + j.tq_opErrorCode + " " + j.tq_opErrorMessage);
    e.code = j.tq_opErrorCode;
    throw e;
  }
  return j;
}

// The module's code for a slot that holds no token it recognises (SoftHSM2's spare slot, for one).
const TOKEN_NOT_RECOGNIZED = 225;

// TokenItemList texts: items each followed by ";".
function items(list) {
  return (list || "").split(";").filter((s) => s.length > 0);
}

function base64OfText(text) {
  let binary = "";
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

let bound = false;
async function bind() {
  if (bound) return;
  await call("TQ_InitVXE");
  if (moduleField.value) await call("TQ_SetCryptoki", {tq_ipCryptokiType: 0, tq_ipCryptoki: moduleField.value});
  bound = true;
}

async function listTokens() {
  await bind();
  const count = (await call("TQ_GetSlotCount")).tq_opSlotCount;
  for (let slot = 0; slot < count; ++slot) {
    // Slots without a token are skipped.
    if (!(await call("TQ_CheckToken", {tq_ipSlotId: slot})).tq_opPresent) continue;
    const info = await call("TQ_GetSlotInfo", {tq_ipSlotId: slot});
    let certs;
    try {
      certs = await call("TQ_GetCerts", {tq_ipSlotId: slot});
    } catch (e) {
      if (e.code === TOKEN_NOT_RECOGNIZED) continue;
      certs = e;
    }
    show(`TOKEN ${slot} ${info.tq_opLabel} (${info.tq_opManufacturerID}, serial ${info.tq_opSerialNumber})`);
    if (certs instanceof Error) {
      show(`  no certificates (${certs.message})`);
      continue;
    }
    const list = items(certs.tq_opCerts);
    const ids = items(certs.tq_opKeyIDs);
    for (let i = 0; i < list.length; ++i) {
      const cn = (await call("TQ_GetCN", {tq_ipCertificate: list[i]})).tq_opCN;
      show(`CERT ${slot} ${ids[i]} ${cn}`);
    }
  }
}

async function signText() {
  await bind();
  await call("TQ_SetSignMech",
             {tq_ipSignatureFormat: 1, tq_ipSignHashAlg: 3, tq_ipSignMechanism: 1, tq_ipSaltLen: 0, tq_ipMgf: 0});
  // Method type 3: the program shows the text and asks for the certificate and PIN in its panel.
  const j = await call("TQ_Sign", {tq_ipSignMethodType: 3, tq_ipLogoutAfterSign: 1, tq_ipTbsType: 0,
                                   tq_ipTbsHashAlg: 0, tq_ipTbs: base64OfText(textField.value), tq_ipUsage: "",
                                   tq_ipSignerKeyId: ""});
  show("SIGNATURE " + j.tq_opSignature);
  show("SIGNER " + j.tq_opTokenInfo.tq_opTokenInfo);
}

function run(task) {
  return task().catch((e) => show("FAILED " + e.message));
}

document.getElementById("list").addEventListener("click", () => run(listTokens));
document.getElementById("sign").addEventListener("click", () => run(signText));
if (params.get("auto") === "1") {
  run(async () => {
    await listTokens();
    await signText();
    show("DONE");
  });
}
