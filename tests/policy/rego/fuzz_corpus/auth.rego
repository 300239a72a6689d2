package kova.auth

import rego.v1
import input.claims

default allow := false

admin_roles := {"admin", "operator"}

allow if {
	some role in claims.roles
	role in admin_roles
}

allow if claims.sub == "svc-backup"

deny contains msg if {
	not claims.sub
	msg := sprintf("no subject in %v", [claims])
}
