// The whole PKI object library.
#pragma once
#include <pki/buf.h>
#include <pki/subject.h>
#include <pki/sign.h>
#include <pki/rsa.h>
#include <pki/certificate.h>
#include <pki/csr.h>
#include <pki/order.h>
#include <pki/pkcs12.h>
#include <pki/asn1dump.h>
#include <pki/pkilib.h>
