// Checks our messages and signatures with OpenPGP.js, for the peer tests
// (keys and certificates as binary files):
//   node openpgpjs-check.mjs decrypt KEY CERT IN OUT   decrypt with KEY; a signature must verify with CERT
//   node openpgpjs-check.mjs inline CERT IN OUT        a signed message (binary or armored)
//   node openpgpjs-check.mjs detached CERT SIG IN      a detached signature over IN
//   node openpgpjs-check.mjs clear CERT IN OUT         clear-signed text
// Exits 0 only when every signature verified; prints the signers' key IDs.
// OPENPGP_MODULE names the library's ES module file.
import { readFileSync, writeFileSync } from 'fs';

const openpgp = await import(process.env.OPENPGP_MODULE);
const [op, ...args] = process.argv.slice(2);
const readKey = async (name) => openpgp.readKey({ binaryKey: readFileSync(name) });
const readPrivate = async (name) => openpgp.readPrivateKey({ binaryKey: readFileSync(name) });
const readMessage = async (name) => {
  const data = readFileSync(name);
  return data.subarray(0, 5).toString() === '-----'
    ? openpgp.readMessage({ armoredMessage: data.toString() })
    : openpgp.readMessage({ binaryMessage: data });
};

async function checked(signatures) {
  if (!signatures.length) {
    throw new Error('no signature');
  }
  for (const s of signatures) {
    await s.verified;
    console.log(s.keyID.toHex().toUpperCase());
  }
}

if (op === 'decrypt') {
  const [key, cert, input, output] = args;
  const { data, signatures } = await openpgp.decrypt({
    message: await readMessage(input), decryptionKeys: await readPrivate(key),
    verificationKeys: await readKey(cert), format: 'binary',
  });
  writeFileSync(output, data);
  if (signatures.length) {
    await checked(signatures);
  }
} else if (op === 'inline') {
  const [cert, input, output] = args;
  const { data, signatures } = await openpgp.verify({
    message: await readMessage(input), verificationKeys: await readKey(cert), format: 'binary',
  });
  writeFileSync(output, data);
  await checked(signatures);
} else if (op === 'detached') {
  const [cert, sig, input] = args;
  const raw = readFileSync(sig);
  const signature = raw.subarray(0, 5).toString() === '-----'
    ? await openpgp.readSignature({ armoredSignature: raw.toString() })
    : await openpgp.readSignature({ binarySignature: raw });
  const message = await openpgp.createMessage({ binary: readFileSync(input) });
  const { signatures } = await openpgp.verify({ message, signature, verificationKeys: await readKey(cert) });
  await checked(signatures);
} else if (op === 'clear') {
  const [cert, input, output] = args;
  const message = await openpgp.readCleartextMessage({ cleartextMessage: readFileSync(input, 'utf8') });
  const { data, signatures } = await openpgp.verify({ message, verificationKeys: await readKey(cert) });
  writeFileSync(output, data);
  await checked(signatures);
} else {
  throw new Error('unknown operation ' + op);
}
